// An editor's notice against the running player (the real qen_r_player as a
// child process): two uploads copied in close together open only the later
// one; a notice for the earlier one still opens it, and a notice for the
// project on screen changes nothing.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

constexpr int kLimitMs = 30000;

// Sends one notice line to the player's notice port and closes.
void sendNotice(int port, const std::string& line) {
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  EXPECT_TRUE(g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr));
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  g_object_unref(client);
}

size_t countLines(const PlayerProcess& p, const std::string& part, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < p.lines().size(); ++i)
    if (p.lines()[i].find(part) != std::string::npos) ++n;
  return n;
}

class NoticeToPlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(uploads);
    player = std::make_unique<PlayerProcess>(
        std::vector<std::string>{QEN_PLAYER_BINARY},
        std::map<std::string, std::string>{
            {"HOME", home},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_CACHE_HOME", home + "/cache"},
            {"NO_AT_BRIDGE", "1"},
            {"QEN_R_SINGLE_INSTANCE_PORT", std::to_string(freeLoopbackPort())},
            {"QEN_R_SPLASH_MS", "300"},
            {"QEN_R_UPLOADS_DIR", uploads},
            {"QEN_R_FTP_PORT", std::to_string(freeLoopbackPort())},
            {"QEN_R_UDP_DISCOVERY_PORT", std::to_string(freeLoopbackPort(SOCK_DGRAM))},
            {"QEN_R_NOTIFY_TCP_PORT", std::to_string(noticePort)},
        });
    ASSERT_TRUE(player->waitForText("[FTP] listening", kLimitMs)) << player->output();
    ASSERT_TRUE(player->waitForText("screens: boot start", kLimitMs)) << player->output();
  }
  void TearDown() override {
    player->terminate();
    player->waitForExit(5000);
  }

  TempDir dir;
  std::string home = dir / "home";
  std::string uploads = dir / "uploads";
  int noticePort = freeLoopbackPort();
  std::unique_ptr<PlayerProcess> player;
};

}  // namespace

TEST_F(NoticeToPlayer, ANoticeOpensItsFileUnlessItIsTheProjectShown) {
  const std::string a = uploads + "/a.vesk";
  const std::string e = uploads + "/e.vesk";
  size_t mark = player->lines().size();
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, a);
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, e);
  // Both are handed on by the folder watcher, in either order; the
  // application opens the one that came last.
  ASSERT_TRUE(player->waitForText("[FTP] project ready: " + a, kLimitMs, mark)) << player->output();
  ASSERT_TRUE(player->waitForText("[FTP] project ready: " + e, kLimitMs, mark)) << player->output();
  auto shown = player->waitForText("project shown: ", kLimitMs, mark);
  ASSERT_TRUE(shown) << player->output();
  const std::string other = shown->find(a + "@") != std::string::npos ? e : a;

  // The editor asks for the other one: it opens, although it was handed on moments ago.
  mark = player->lines().size();
  sendNotice(noticePort, "new project downloaded: " + other.substr(uploads.size() + 1) + "\n");
  ASSERT_TRUE(player->waitForText("project shown: " + other + "@", kLimitMs, mark)) << player->output();
  EXPECT_FALSE(player->saw("already opened", mark)) << player->output();

  // Asked again while it is on screen: nothing is opened.
  mark = player->lines().size();
  sendNotice(noticePort, "new project downloaded: " + other.substr(uploads.size() + 1) + "\n");
  ASSERT_TRUE(player->waitForText("[TCP notify] already shown: " + other, kLimitMs, mark)) << player->output();
  runUntil([] { return false; }, 1000);
  EXPECT_EQ(countLines(*player, "opening project: ", mark), 0u) << player->output();
}
