// A project pushed to the running player over the LAN, end to end: the real
// qen_r_player as a child process, tools/push-project as the editor (UDP
// question, FTP upload, notice line), and a notice that comes first.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

constexpr int kLimitMs = 30000;
const std::string kNoteText = "[qen-r] note: A new project was downloaded";

// The demo bundle with `extraBytes` of incompressible data stored beside it.
void writeBigBundle(const std::string& path, size_t extraBytes) {
  // The copy comes first because zip_open with flags 0 opens an existing archive and creates none.
  // copy_file without options throws if the target is already there, so each call needs a fresh
  // path.
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  auto* bytes = static_cast<unsigned char*>(malloc(extraBytes));
  // The fixed seed gives the same padding on each run.
  std::mt19937 random(7);
  for (size_t i = 0; i < extraBytes; ++i) bytes[i] = static_cast<unsigned char>(random());
  // libzip releases the buffer with free, hence malloc above. It reads the bytes only in
  // zip_close, so the buffer must stay untouched until then.
  zip_source_t* source = zip_source_buffer(archive, bytes, extraBytes, 1);  // libzip frees it
  zip_int64_t index = zip_file_add(archive, "images/padding.bin", source, ZIP_FL_OVERWRITE);
  ASSERT_GE(index, 0);
  // Stored without compression, the padding makes the bundle grow by at least extraBytes.
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  // The archive is rewritten on disk here; until this call the file is still the plain copy.
  ASSERT_EQ(zip_close(archive), 0);
}

// Sends one notice line to the player's notice port.
void sendNotice(int port, const std::string& line) {
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  // EXPECT rather than ASSERT, so that a failed write still reaches the close and the unrefs
  // below.
  EXPECT_TRUE(g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr));
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  g_object_unref(client);
}

// Counts lines, not occurrences: a line that holds `part` twice counts once. `from` is an index
// into lines(), so a caller can leave out what was printed before its own step.
size_t countLines(const PlayerProcess& p, const std::string& part, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < p.lines().size(); ++i)
    if (p.lines()[i].find(part) != std::string::npos) ++n;
  return n;
}

// Starts a new player for each test, with its own home, uploads folder and ports, so no test sees
// the files or settings of another. Tests act through push or sendNotice and judge the result by
// the player's printed lines.
class PushProject : public ::testing::Test {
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
            {"QEN_R_FTP_PORT", std::to_string(ftpPort)},
            {"QEN_R_UDP_DISCOVERY_PORT", std::to_string(udpPort)},
            {"QEN_R_NOTIFY_TCP_PORT", std::to_string(noticePort)},
        });
    // Both waits are needed before a test begins: the first shows that FTP takes uploads, the
    // second that the boot screen is up. Without them a push could run ahead of the player.
    ASSERT_TRUE(player->waitForText("[FTP] listening", kLimitMs)) << player->output();
    ASSERT_TRUE(player->waitForText("screens: boot start", kLimitMs)) << player->output();
  }
  void TearDown() override {
    player->terminate();
    player->waitForExit(5000);
  }

  // tools/push-project with this player's ports; its exit status.
  int push(const std::string& bundle, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/tools/push-project",
                                  "--host", "127.0.0.1", "--udp-port", std::to_string(udpPort),
                                  "--ftp-port", std::to_string(ftpPort), "--notify-port", std::to_string(noticePort),
                                  "--render-tool", QEN_RENDER_TOOL};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The bundle goes last, after the options, as the positional argument.
    argv.push_back(bundle);
    PlayerProcess tool(argv, {});
    // On a timeout there is no status: the comparison with 0 fails and -1 is returned, so the
    // caller's ASSERT_EQ stops the test as well.
    auto status = tool.waitForExit(kLimitMs);
    EXPECT_EQ(status, 0) << tool.output();
    return status.value_or(-1);
  }

  // Order matters from here on: home and uploads are built from dir, and SetUp passes the ports to
  // the player. Members are destroyed in reverse, so the player goes before the folder it works
  // in.
  TempDir dir;
  std::string home = dir / "home";
  std::string uploads = dir / "uploads";
  int ftpPort = freeLoopbackPort();
  // A port free for TCP may be taken for UDP, so this one is asked for by datagram type.
  int udpPort = freeLoopbackPort(SOCK_DGRAM);
  int noticePort = freeLoopbackPort();
  std::unique_ptr<PlayerProcess> player;
};

}  // namespace

TEST_F(PushProject, FoundByItsQuestionUploadedAndShownOnceWithTheNote) {
  const std::string bundle = dir / "hall.vesk";
  // 50u << 20 is 52,428,800 bytes, so the upload takes long enough to be seen while still in
  // progress.
  writeBigBundle(bundle, 50u << 20);
  // Lines printed during startup lie before this index, and the checks below skip them.
  const size_t mark = player->lines().size();
  ASSERT_EQ(push(bundle), 0);
  const std::string landed = uploads + "/hall.vesk";
  ASSERT_TRUE(player->waitForText("project shown: " + landed + "@", kLimitMs, mark)) << player->output();
  ASSERT_TRUE(player->waitForText(kNoteText, 5000, mark)) << player->output();
  // The folder watcher and the notice both saw this upload: it opens once.
  runUntil([] { return false; }, 2500);
  // The run above has a condition that is never true, so it just lets 2.5 seconds pass. A second
  // opening would be printed in that time and make the count 2.
  EXPECT_EQ(countLines(*player, "opening project: " + landed, mark), 1u) << player->output();
}

TEST_F(PushProject, AnUploadWithoutANoticeIsOpenedByTheWatcher) {
  const std::string bundle = dir / "lobby.vesk";
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);
  const size_t mark = player->lines().size();
  // With no notice sent, only the watcher can report the file. The note is still expected, so it
  // doesn't depend on the notice.
  ASSERT_EQ(push(bundle, {"--no-notice"}), 0);
  ASSERT_TRUE(player->waitForText("project shown: " + uploads + "/lobby.vesk@", kLimitMs, mark)) << player->output();
  EXPECT_TRUE(player->waitForText(kNoteText, 5000, mark)) << player->output();
}

TEST_F(PushProject, ANoticeThatComesBeforeItsFileWaitsForIt) {
  const size_t mark = player->lines().size();
  sendNotice(noticePort, "new project downloaded: early.vesk\n");
  runUntil([] { return false; }, 1500);
  // Checked while the file is still absent: the notice alone must not start an opening.
  EXPECT_FALSE(player->saw("opening project", mark));
  // The file arrives whole, as a finished copy does.
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, dir / "early.part");
  // The copy is made outside the uploads folder and then renamed into it. Both paths are under the
  // same temporary folder, so the rename is one step and the watcher can't meet half a file.
  std::filesystem::rename(dir / "early.part", uploads + "/early.vesk");
  ASSERT_TRUE(player->waitForText("project shown: " + uploads + "/early.vesk@", 10000, mark)) << player->output();
}
