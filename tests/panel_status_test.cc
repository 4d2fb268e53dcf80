// The panel's status file: served read-only over the FTP login (ftplib as the
// client), and its text.

#include "services/lan/panel_status.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_server.h"
#include "services/lan/player_ftp.h"
#include "services/lan/project_digest_cache.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using nlohmann::json;

// Used both in the server's settings and in the login action, which have to agree for any command
// to get through.
constexpr const char* kPassword = "pw-for-status-tests";

// GLib returns a newly allocated string of lower-case hex digits. It is copied and then released
// with g_free.
std::string sha256(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

json login() { return {{"do", "login"}, {"user", "root"}, {"password", kPassword}}; }
json command(const std::string& line) { return {{"do", "cmd"}, {"line", line}}; }

class PanelStatusFile : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which run() then asks the server for, so parallel
  // test runs do not collide. Without a status the maker is left unset.
  void start(bool withStatus) {
    root = temp / "uploads";
    g_mkdir_with_parents((root + "/sub").c_str(), 0755);
    FtpServerConfig config;
    config.rootFolder = root;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    if (withStatus)
      config.statusFile = [this] {
        // Counts requests for a maker, not the making of the text. The inner function holds its
        // own copy of the text and does not reach back into the fixture.
        ++asked;
        return std::function<std::string()>([text = statusText] { return text; });
      };
    server = std::make_unique<FtpServer>(config);
    server->start();
  }
  // Sessions have to end before the server is destroyed, so the main loop runs until none is left
  // or the limit of 15000 is reached. Each test must have called start(), as the server is used
  // here without a null check.
  void TearDown() override {
    EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
    server.reset();
  }
  // Puts the login in front of the given actions. The client returns one entry more than it was
  // given, ahead of the others, so the reply to action i is found at i + 2: the first action's
  // reply is r[2].
  json run(const json& actions) {
    json all = json::array({login()});
    for (const auto& a : actions) all.push_back(a);
    json r = testing::runFtpActions(server->port(), all);
    EXPECT_EQ(r.size(), all.size() + 1) << r.dump(1);
    return r;
  }

  testing::TempDir temp;
  std::string root;
  std::string statusText = "{\"player\": \"qen_r_player\"}\n";
  int asked = 0;
  std::unique_ptr<FtpServer> server;
};

// The file exists only as an answer to RETR. It is found by relative and absolute path and through
// "..", and a restart offset is honoured, while commands that would change it are refused and
// listings leave it out.
TEST_F(PanelStatusFile, IsMadeWhenFetchedAndNeverWrittenOrListed) {
  start(true);
  json r = run(json::array({
      {{"do", "retr"}, {"path", ".panel-status.json"}},
      {{"do", "retr"}, {"path", "/.panel-status.json"}, {"rest", 5}},
      command("CWD sub"),
      {{"do", "retr"}, {"path", "../.panel-status.json"}},
      command("CWD /"),
      {{"do", "stor"}, {"path", ".panel-status.json"}, {"size", 10}},
      {{"do", "appe"}, {"path", "/.panel-status.json"}, {"size", 10}},
      command("DELE .panel-status.json"),
      command("RNFR .panel-status.json"),
      command("MKD .panel-status.json"),
      {{"do", "nlst"}},
      {{"do", "list"}},
  }));
  // Twelve actions, the login and the extra first entry make 14.
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[2]["sha256"], sha256(statusText)) << r[2];
  // A restart at 5 skips the first five bytes, so the hash is that of the remaining text.
  EXPECT_EQ(r[3]["sha256"], sha256(statusText.substr(5))) << r[3];
  EXPECT_EQ(r[5]["sha256"], sha256(statusText)) << r[5];
  // These are the replies to STOR, APPE, DELE, RNFR and MKD, in that order.
  for (int i : {7, 8, 9, 10, 11}) EXPECT_TRUE(text::contains(r[i]["reply"].get<std::string>(), "550")) << r[i];
  EXPECT_EQ(r[12]["lines"], json::array({"sub"}));
  EXPECT_FALSE(text::contains(r[13]["lines"].dump(), "panel-status")) << r[13];
  // One request for each of the three downloads; the refused commands and the two listings do not
  // ask for the text.
  EXPECT_EQ(asked, 3);
  // Nothing reached the disk.
  EXPECT_FALSE(g_file_test((root + "/.panel-status.json").c_str(), G_FILE_TEST_EXISTS));
}

// With no maker set, the name is treated like that of a missing file and gets a 550.
TEST_F(PanelStatusFile, ThereIsNoneWithoutItsMaker) {
  start(false);
  json r = run(json::array({{{"do", "retr"}, {"path", ".panel-status.json"}}}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(text::contains(r[2]["reply"].get<std::string>(), "550")) << r[2];
}

TEST(PanelStatus, TellsTheShownProjectAndTheLink) {
  testing::TempDir dir;
  // The byte E9 followed by a full stop is not valid UTF-8, and JSON text must be. The file still
  // has to be opened under its real bytes, or its hash below could not be right.
  const std::string project = dir.write("hall \xe9.vesk", "bundle bytes");
  PanelStatus::Facts facts;
  facts.projectPath = project;
  facts.shownAtUs = 1766030400LL * G_USEC_PER_SEC;  // 2025-12-18 04:00:00 UTC
  facts.controlLink = "open";
  facts.noticePort = 47889;
  // In the order written (the key order is part of the shape).
  Json status = Json::parse(PanelStatus::text(facts));
  EXPECT_EQ(status["player"], "qen_r_player");
  EXPECT_FALSE(status["version"].get<std::string>().empty());
  EXPECT_FALSE(status["revision"].get<std::string>().empty());
  EXPECT_EQ(status["project"]["file"], "hall \xef\xbf\xbd.vesk");  // shown with U+FFFD
  EXPECT_EQ(status["project"]["sha256"], sha256("bundle bytes"));
  EXPECT_EQ(status["project"]["shown_at"], "2025-12-18T04:00:00Z");
  EXPECT_EQ(status["control_link"], "open");
  // The uptime depends on when the test runs, so only its sign can be checked.
  EXPECT_GE(status["uptime_s"].get<long long>(), 0);
  EXPECT_EQ(status["notice_port"], 47889);
  // Nothing else: no settings, addresses or passwords.
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The whole list is compared, so an added key fails the test as well as a missing or moved one.
  EXPECT_EQ(keys, (std::vector<std::string>{"player", "version", "revision", "project", "control_link", "uptime_s",
                                            "notice_port"}));
}

// A pusher asks for its upload's hash and then reads the status until the
// panel shows it: the panel reads and hashes the file once for both, and
// again once it is another file.
TEST(PanelStatus, SharesTheUploadsDigestWithHash) {
  testing::TempDir temp;
  const std::string root = temp / "uploads";
  g_mkdir_with_parents(root.c_str(), 0755);
  FtpServerConfig config = PlayerFtp::configFor(root, 0);
  config.bindAddress = "127.0.0.1";
  config.password = kPassword;
  auto server = std::make_unique<FtpServer>(config);
  server->start();
  // Size and seed are the same as in the upload below, so this rebuilds the uploaded bytes for
  // comparison.
  const std::string content = testing::ftpPayload(2'000'000, 7);
  // The digests belong to the process and not to this test, so earlier tests may have raised the
  // count. Only the difference is checked.
  const size_t hashedBefore = PanelStatus::projectDigests().filesHashed();
  json r = testing::runFtpActions(server->port(), json::array({login(),
                                                               {{"do", "stor"}, {"path", "hall.bin"}, {"size", 2'000'000}, {"seed", 7}},
                                                               command("HASH hall.bin")}));
  ASSERT_EQ(r.size(), 4u) << r.dump(1);
  EXPECT_EQ(r[3]["reply"], "213 SHA-256 0-2000000 " + sha256(content) + " hall.bin");
  EXPECT_EQ(PanelStatus::projectDigests().filesHashed(), hashedBefore + 1);

  PanelStatus::Facts facts;
  facts.projectPath = root + "/hall.bin";
  EXPECT_EQ(json::parse(PanelStatus::text(facts))["project"]["sha256"], sha256(content));
  // The count stands still: the status took the digest that HASH had already worked out.
  EXPECT_EQ(PanelStatus::projectDigests().filesHashed(), hashedBefore + 1);

  // Replaced by another upload: hashed again, by whichever asks first.
  r = testing::runFtpActions(server->port(), json::array({login(),
                                                          {{"do", "stor"}, {"path", "hall.bin"}, {"size", 1000}, {"seed", 8}}}));
  ASSERT_EQ(r.size(), 3u) << r.dump(1);
  EXPECT_EQ(json::parse(PanelStatus::text(facts))["project"]["sha256"], sha256(testing::ftpPayload(1000, 8)));
  // The new upload has the same path but another size and content. Exactly one more hashing shows
  // that the old digest was dropped and the file was read once.
  EXPECT_EQ(PanelStatus::projectDigests().filesHashed(), hashedBefore + 2);
  // There is no fixture to wait for the sessions here, so the test does it before the server goes
  // out of scope.
  EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
}

// Facts that are not set appear as null and are not left out. For a project file that cannot be
// read the name is still told, taken from the path, and only the hash is null.
TEST(PanelStatus, WithoutAProjectOrAReadableFile) {
  PanelStatus::Facts none;
  json status = json::parse(PanelStatus::text(none));
  EXPECT_TRUE(status["project"].is_null());
  EXPECT_TRUE(status["control_link"].is_null());
  EXPECT_TRUE(status["notice_port"].is_null());

  PanelStatus::Facts gone;
  gone.projectPath = "/nonexistent/hall.vesk";
  gone.controlLink = "waiting";
  status = json::parse(PanelStatus::text(gone));
  EXPECT_EQ(status["project"]["file"], "hall.vesk");
  EXPECT_TRUE(status["project"]["sha256"].is_null());
}

}  // namespace
}  // namespace qen
