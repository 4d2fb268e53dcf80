// HASH over the FTP login, as a client that checks its upload uses it:
// Python's ftplib sends the commands, the files are real.

#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "services/lan/ftp/ftp_server.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using nlohmann::json;
using testing::runFtpActions;

constexpr const char* kPassword = "pw-for-hash-tests";

std::string payload(size_t size, int seed) { return testing::ftpPayload(size, seed); }

std::string digest(GChecksumType type, const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(type, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

json login() { return {{"do", "login"}, {"user", "root"}, {"password", kPassword}}; }
json command(const std::string& line) { return {{"do", "cmd"}, {"line", line}}; }

class FtpHash : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp / "uploads";
    g_mkdir_with_parents((root + "/sub").c_str(), 0755);
    temp.write("outside.vesk", "not for clients");
    FtpServerConfig config;
    config.rootFolder = root;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    server = std::make_unique<FtpServer>(config);
    server->start();
  }
  void TearDown() override {
    EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
    server.reset();
  }
  // The replies to the actions, after the greeting and the login.
  std::vector<std::string> replies(const json& actions) {
    json all = json::array({login()});
    for (const auto& a : actions) all.push_back(a);
    json r = runFtpActions(server->port(), all);
    EXPECT_EQ(r.size(), all.size() + 1) << r.dump(1);
    std::vector<std::string> out;
    for (size_t i = 2; i < r.size(); ++i) out.push_back(r[i].value("reply", ""));
    return out;
  }

  testing::TempDir temp;
  std::string root;
  std::unique_ptr<FtpServer> server;
};

// An upload that arrived whole, one that was cut short (the client closed its
// data connection early, which the server cannot tell from an end) and one
// changed on the panel afterwards: HASH tells each from the file the client has.
TEST_F(FtpHash, TellsWholeCutAndChangedUploadsApart) {
  const std::string whole = payload(300000, 5);
  auto r = replies(json::array({
      {{"do", "stor"}, {"path", "whole.vesk"}, {"size", 300000}, {"seed", 5}},
      // The first 1000 bytes of an upload (of seed 1), then the data connection closes.
      {{"do", "interrupt"}, {"path", "cut.vesk"}, {"size", 1000}, {"how", "close"}},
      {{"do", "stor"}, {"path", "changed.vesk"}, {"size", 300000}, {"seed", 5}},
      command("HASH whole.vesk"),
      command("HASH cut.vesk"),
  }));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[3], "213 SHA-256 0-300000 " + digest(G_CHECKSUM_SHA256, whole) + " whole.vesk");
  EXPECT_EQ(r[4], "213 SHA-256 0-1000 " + digest(G_CHECKSUM_SHA256, payload(1000, 1)) + " cut.vesk");

  temp.write("uploads/changed.vesk", "edited on the panel");
  r = replies(json::array({command("HASH changed.vesk")}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "213 SHA-256 0-19 " + digest(G_CHECKSUM_SHA256, "edited on the panel") + " changed.vesk");
}

struct AlgorithmCase {
  const char* name;
  const char* option;  // as the client writes it
  const char* reported;
  GChecksumType type;
};

class FtpHashAlgorithms : public FtpHash, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(FtpHashAlgorithms, OptsChoosesTheHash) {
  const auto& c = GetParam();
  temp.write("uploads/sub/a.oxel", "abc");
  auto r = replies(json::array({command(std::string("OPTS HASH ") + c.option), command("OPTS HASH"),
                                command("HASH sub/a.oxel"), command("FEAT")}));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], std::string("200 ") + c.reported);
  EXPECT_EQ(r[1], std::string("200 ") + c.reported);
  EXPECT_EQ(r[2], std::string("213 ") + c.reported + " 0-3 " + digest(c.type, "abc") + " sub/a.oxel");
  // FEAT stars the chosen one.
  EXPECT_TRUE(text::contains(r[3], std::string(c.reported) + "*")) << r[3];
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpHashAlgorithms,
                         ::testing::Values(AlgorithmCase{"Sha1", "SHA-1", "SHA-1", G_CHECKSUM_SHA1},
                                           AlgorithmCase{"Sha256", "sha-256", "SHA-256", G_CHECKSUM_SHA256},
                                           AlgorithmCase{"Sha512", "SHA-512", "SHA-512", G_CHECKSUM_SHA512},
                                           AlgorithmCase{"Md5", "md5", "MD5", G_CHECKSUM_MD5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FtpHash, RefusesWhatIsNoFileOfTheRoot) {
  auto r = replies(json::array({
      command("FEAT"),
      command("OPTS HASH CRC32"),
      command("OPTS HASH"),
      command("HASH missing.vesk"),
      command("HASH sub"),
      command("HASH ../outside.vesk"),
  }));
  ASSERT_EQ(r.size(), 6u);
  EXPECT_TRUE(text::contains(r[0], " HASH SHA-1;SHA-256*;SHA-512;MD5\n")) << r[0];
  EXPECT_TRUE(text::startsWith(r[1], "501")) << r[1];
  EXPECT_EQ(r[2], "200 SHA-256");  // unchanged by the refused choice
  EXPECT_TRUE(text::startsWith(r[3], "550")) << r[3];
  EXPECT_TRUE(text::startsWith(r[4], "550")) << r[4];
  EXPECT_TRUE(text::startsWith(r[5], "550")) << r[5];
}

TEST_F(FtpHash, NeedsALogin) {
  json r = runFtpActions(server->port(), json::array({command("HASH whole.vesk")}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(text::startsWith(r[1].value("reply", ""), "530")) << r.dump();
}

}  // namespace
}  // namespace qen
