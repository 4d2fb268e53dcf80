// Paths with control bytes: refused with 501 by every command that takes a
// path, before anything looks at them, and never able to reach outside the
// served folder (a NUL once cut "..\0x" short to ".." in the system calls).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "services/lan/ftp/ftp_path_resolver.h"
#include "services/lan/ftp/ftp_server.h"
#include "support/ftp_peer.h"
#include "support/ftp_sandbox.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "pw-for-path-tests";

std::string hex(unsigned byte) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
}

class FtpPathBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = std::make_unique<testing::FtpSandbox>(temp / "sandbox");
    std::ofstream(sandbox->root() + "/inside.txt", std::ios::binary) << "inside";
    FtpServerConfig config;
    config.rootFolder = sandbox->root();
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    server = std::make_unique<FtpServer>(config);
    server->start();
  }
  void TearDown() override {
    EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
    server.reset();
    EXPECT_EQ(sandbox->changesOutside(), "");
  }

  testing::TempDir temp;
  std::unique_ptr<testing::FtpSandbox> sandbox;
  std::unique_ptr<FtpServer> server;
};

// Every command that takes a path, with the byte put inside a path component
// (where "%" stands): each is answered 501, for every byte below 0x20. The
// line feed ends a command line in FTP and cannot be part of a path, and
// carriage returns and NULs at the very end of a line belong to its end
// (telnet's CR NUL) and are dropped with it, so the byte is never last.
TEST_F(FtpPathBytes, EveryCommandRefusesEveryControlByte) {
  const std::vector<std::string> commands = {
      "RETR ..%/..%/secret.txt", "STOR ..%/evil.vesk",    "APPE ..%/secret.txt", "DELE ..%/secret.txt",
      "MKD ..%/made",            "XMKD ..%/made",         "RMD ..%/sentinel-dir", "XRMD ..%/sentinel-dir",
      "RNFR ..%/secret.txt",     "RNTO ..%/moved.txt",    "CWD ..%x",            "XCWD ..%/sentinel-dir",
      "LIST ..%/x",              "LIST -la ..%/sentinel-dir", "NLST ..%/x",      "MLSD ..%/x",
      "MLST ..%/secret.txt",     "SIZE ..%/secret.txt",   "MDTM ..%/secret.txt", "STAT ..%/x",
      "DELE in%side.txt",        "RETR in%side.txt",      "HASH ..%/secret.txt",
  };
  testing::FtpPeer client("127.0.0.1", server->port());
  ASSERT_TRUE(text::startsWith(client.readLine(), "220"));
  ASSERT_TRUE(text::startsWith(client.command("USER root"), "331"));
  ASSERT_TRUE(text::startsWith(client.command(std::string("PASS ") + kPassword), "230"));
  ASSERT_TRUE(text::startsWith(client.command("PASV"), "227"));
  for (unsigned byte = 0; byte < 0x20; ++byte) {
    if (byte == '\n') continue;
    for (const auto& pattern : commands) {
      if (text::startsWith(pattern, "RNTO")) {
        // A rename target is only looked at after a good source.
        ASSERT_TRUE(text::startsWith(client.command("RNFR inside.txt"), "350"));
      }
      std::string line = text::replaceAll(pattern, "%", std::string(1, static_cast<char>(byte)));
      std::string reply = client.command(line);
      EXPECT_TRUE(text::startsWith(reply, "501")) << pattern << " with byte " << hex(byte) << ": " << reply;
    }
  }
  EXPECT_EQ(testing::readFile(sandbox->root() + "/inside.txt"), "inside");
  EXPECT_EQ(testing::namesIn(sandbox->root()), std::vector<std::string>{"inside.txt"});
  EXPECT_TRUE(text::startsWith(client.command("QUIT"), "221"));
}

// The attack as reported, with Python's ftplib (which sends a NUL as it is)
// and real data connections: reading, writing, making, moving and listing
// outside the folder all end in 501 and leave everything around as it was.
TEST_F(FtpPathBytes, NulEscapesFromTheReportAreRefused) {
  const std::string nul(1, '\0');
  json actions = json::array({
      {{"do", "login"}, {"user", "root"}, {"password", kPassword}},
      {{"do", "retr"}, {"path", ".." + nul + "/secret.txt"}},
      {{"do", "retr"}, {"path", ".." + nul + "/.." + nul + "/outer-secret.txt"}},
      {{"do", "stor"}, {"path", ".." + nul + "/x"}, {"size", 100}},
      {{"do", "cmd"}, {"line", "MKD .." + nul + "/made"}},
      {{"do", "cmd"}, {"line", "RNFR .." + nul + "/secret.txt"}},
      {{"do", "cmd"}, {"line", "RNFR inside.txt"}},
      {{"do", "cmd"}, {"line", "RNTO .." + nul + "/moved.txt"}},
      {{"do", "cmd"}, {"line", "CWD .." + nul + "x"}},
      {{"do", "list"}},
      {{"do", "list"}, {"path", ".." + nul + "/sentinel-dir"}},
      {{"do", "nlst"}, {"path", ".." + nul + "x"}},
      {{"do", "cmd"}, {"line", "DELE .." + nul + "/secret.txt"}},
  });
  auto r = testing::runFtpActions(server->port(), actions);
  ASSERT_EQ(r.size(), actions.size() + 1) << r.dump(1);
  for (size_t i : {2, 3, 4, 5, 6, 8, 9, 11, 12, 13}) {
    EXPECT_FALSE(r[i]["ok"].get<bool>()) << "action " << i - 1 << ": " << r[i];
    EXPECT_TRUE(text::startsWith(r[i]["reply"].get<std::string>(), "501")) << "action " << i - 1 << ": " << r[i];
  }
  EXPECT_TRUE(text::startsWith(r[7]["reply"].get<std::string>(), "350")) << r[7];
  // The listing after the refused CWD is the served folder's own.
  EXPECT_EQ(r[10]["lines"].size(), 1u) << r[10];
  EXPECT_TRUE(text::contains(r[10]["lines"].dump(), "inside.txt")) << r[10];
  EXPECT_FALSE(text::contains(r.dump(), testing::FtpSandbox::secretText)) << r.dump(1);
  EXPECT_FALSE(text::contains(r.dump(), "sentinel-dir")) << r.dump(1);
  EXPECT_EQ(testing::namesIn(sandbox->root()), std::vector<std::string>{"inside.txt"});
}

// Below the commands: the resolver checks each name as the system calls will
// read it, so a NUL inside a name never turns into a shorter name there.
TEST_F(FtpPathBytes, ResolverRefusesNamesTheKernelWouldReadShorter) {
  FtpPathResolver resolver(sandbox->root());
  const std::string nul(1, '\0');
  const std::vector<std::string> paths = {
      "/.." + nul + "/secret.txt", "/.." + nul + "x/.." + nul + "/outer-secret.txt", "/inside.txt" + nul + "x",
      "/.." + nul, "/." + nul + "/secret.txt"};
  for (const auto& path : paths) {
    std::string shown = text::replaceAll(path, nul, "\\0");
    EXPECT_THROW(resolver.openForReading(path, 0), FtpFileError) << shown;
    EXPECT_THROW(resolver.openForWriting(path, FtpPathResolver::WriteMode::Append, 0), FtpFileError) << shown;
    EXPECT_THROW(resolver.openForReplacing(path), FtpFileError) << shown;
    EXPECT_THROW(resolver.openFolder(path), FtpFileError) << shown;
    EXPECT_THROW(resolver.list(path, 100), FtpFileError) << shown;
    EXPECT_THROW(resolver.makeFolder(path + "/made"), FtpFileError) << shown;
    EXPECT_THROW(resolver.removeFile(path), FtpFileError) << shown;
    EXPECT_THROW(resolver.rename("/inside.txt", path), FtpFileError) << shown;
  }
  EXPECT_EQ(testing::readFile(sandbox->root() + "/inside.txt"), "inside");
}

}  // namespace
}  // namespace qen
