// The real qen_r_player started as a child process on this display: splash,
// start screen, the project from the command line and the one stored, a
// second start that hands its project over, forwards merged.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/app_paths.h"
#include "core/log.h"
#include "support/xdotool.h"
#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

int freePort() { return freeLoopbackPort(); }

// Hands `text` to the running player as a second start does, in one connection.
void forward(int port, const std::string& text) {
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  EXPECT_TRUE(g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr));
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  g_object_unref(client);
}

bool tapAt(int x, int y) { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, a);
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, b);
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, c);
  }

  // The player with this test's home, port and splash time.
  std::unique_ptr<PlayerProcess> player(std::vector<std::string> args = {}, unsigned splashMs = 1000) {
    std::vector<std::string> argv{QEN_PLAYER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"NO_AT_BRIDGE", "1"},
        {"QEN_R_DATA_DIR", qen::app_paths::dataDir()},
        {"QEN_R_SINGLE_INSTANCE_PORT", std::to_string(port)},
        {"QEN_R_SPLASH_MS", std::to_string(splashMs)},
        {"QEN_R_STARTUP_TIMING", "1"},
    };
    return std::make_unique<PlayerProcess>(argv, env);
  }
  void storeLastProject(const std::string& path) {
    std::filesystem::create_directories(home + "/data/qen-r-player");
    std::ofstream(home + "/data/qen-r-player/preferences.json") << "{\"last_project_path\": \"" << path << "\"}";
  }
  static void quit(std::unique_ptr<PlayerProcess>& p) {
    p->terminate();
    p->waitForExit(5000);
    p.reset();
  }

  TempDir dir;
  std::string home = dir / "home";
  std::string a = dir / "a.vesk";
  std::string b = dir / "b.vesk";
  std::string c = dir / "c.vesk";
  int port = freePort();
};

constexpr int kStartLimitMs = 20000;

// Whether the process has a file whose path contains `part` mapped.
bool mapsFile(int pid, const std::string& part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

gint64 timeOf(const std::optional<std::string>& timingLine) {
  if (!timingLine) return 0;
  return std::atoll(timingLine->substr(timingLine->rfind(' ') + 1).c_str());
}

}  // namespace

TEST_F(Startup, WithoutProjectTheSplashShowsForItsTimeThenTheStartScreen) {
  auto p = player({}, 3000);
  auto firstFrame = p->waitForText("timing: first frame", kStartLimitMs);
  ASSERT_TRUE(firstFrame) << p->output();
  const gint64 shownAt = g_get_monotonic_time();
  ASSERT_TRUE(p->waitForText("splash hidden", 6000)) << p->output();
  const gint64 splashMs = (g_get_monotonic_time() - shownAt) / 1000;
  EXPECT_GE(splashMs, 2500);
  EXPECT_LE(splashMs, 4500);
  ASSERT_TRUE(p->waitForText("screens: boot start", 3000)) << p->output();
  EXPECT_FALSE(p->saw("opening project"));
  // No stream was shown: the media library was never loaded.
  EXPECT_FALSE(mapsFile(p->pid(), "libmpv")) << "libmpv is loaded without a stream";
}

TEST_F(Startup, ATapOnTheSplashOpensTheMenuAndStopsTheReopeningOfTheLastProject) {
  storeLastProject(a);
  auto p = player({}, 3000);
  ASSERT_TRUE(p->waitForText("timing: first frame", kStartLimitMs)) << p->output();
  ASSERT_TRUE(tapAt(600, 400));
  ASSERT_TRUE(p->waitForText("screens: boot start-overlay", 3000)) << p->output();
  EXPECT_TRUE(p->saw("splash hidden"));
  // A tap beside the menu's card closes it; the start screen stays.
  runUntil([] { return false; }, 300);
  ASSERT_TRUE(tapAt(8, 8));
  ASSERT_TRUE(p->waitForText("screens: boot start", 3000)) << p->output();
  runUntil([] { return false; }, 3500);  // past the splash's own end
  EXPECT_FALSE(p->saw("opening project")) << p->output();
  std::string lastScreens;
  for (const auto& line : p->lines())
    if (line.find("screens:") != std::string::npos) lastScreens = line.substr(line.find("screens:"));
  EXPECT_EQ(lastScreens, "screens: boot start");
}

// Started with a project, as a panel is: the project loads at once, below the
// splash, which stays for its whole time (a tap on it is the way into the
// menu on a panel without keys).
TEST_F(Startup, AProjectOnTheCommandLineLoadsUnderTheSplashAndIsReopenedUntilItsFileGoes) {
  auto p = player({a}, 3000);
  auto firstFrame = p->waitForText("timing: first frame", kStartLimitMs);
  ASSERT_TRUE(firstFrame) << p->output();
  auto ready = p->waitForText("timing: page ready under the splash", kStartLimitMs);
  ASSERT_TRUE(ready) << p->output();
  auto page = p->waitForText("timing: first page", kStartLimitMs);
  ASSERT_TRUE(page) << p->output();
  EXPECT_TRUE(p->saw("project shown: " + a + "@"));
  // Loaded without waiting for the splash's time...
  EXPECT_LT(timeOf(page) - timeOf(firstFrame), 2500 * 1000) << p->output();
  EXPECT_FALSE(p->saw("splash hidden")) << p->output();
  // ... which the splash keeps all the same.
  ASSERT_TRUE(p->waitForText("splash hidden", 6000)) << p->output();
  const gint64 splashUs = g_get_monotonic_time() - timeOf(firstFrame);
  EXPECT_GE(splashUs, 2500 * 1000) << p->output();
  EXPECT_FALSE(p->saw("screens: boot project start")) << "no menu without a tap";
  quit(p);

  auto again = player({}, 500);
  ASSERT_TRUE(again->waitForText("project shown: " + a + "@", kStartLimitMs)) << again->output();
  quit(again);

  std::filesystem::remove(a);
  auto without = player({}, 500);
  ASSERT_TRUE(without->waitForText("screens: boot start", kStartLimitMs)) << without->output();
  EXPECT_FALSE(without->saw("opening project"));
}

TEST_F(Startup, ASecondStartHandsItsProjectOverAndEnds) {
  auto p = player({a}, 500);
  ASSERT_TRUE(p->waitForText("project shown: " + a + "@", kStartLimitMs)) << p->output();
  const size_t mark = p->lines().size();

  auto second = player({b});
  EXPECT_EQ(second->waitForExit(kStartLimitMs), 0) << second->output();
  EXPECT_TRUE(second->saw("forwarded to running app")) << second->output();
  EXPECT_FALSE(second->saw("timing: first frame")) << "the second start showed a window";
  ASSERT_TRUE(p->waitForText("project shown: " + b + "@", kStartLimitMs, mark)) << p->output();

  // Without a project: it ends and nothing changes.
  const size_t before = p->lines().size();
  auto empty = player({});
  EXPECT_EQ(empty->waitForExit(kStartLimitMs), 0) << empty->output();
  runUntil([] { return false; }, 1000);
  EXPECT_FALSE(p->saw("opening project", before)) << p->output();
}

// File names are bytes: a name in a Windows code page opens from the command
// line, and from a second start that hands it over.
TEST_F(Startup, ANameThatIsNotUtf8OpensFromTheCommandLineAndFromASecondStart) {
  const std::string latin1 = dir / "caf\xe9.vesk";
  const std::string cp1251 = dir / "\xc4\xe5\xec\xee.vesk";
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, latin1);
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, cp1251);
  auto p = player({latin1}, 500);
  ASSERT_TRUE(p->waitForText("project shown: " + qen::log::outside(latin1) + "@", kStartLimitMs)) << p->output();
  EXPECT_FALSE(p->saw("alert:")) << p->output();
  const size_t mark = p->lines().size();

  auto second = player({cp1251});
  EXPECT_EQ(second->waitForExit(kStartLimitMs), 0) << second->output();
  ASSERT_TRUE(p->waitForText("project shown: " + qen::log::outside(cp1251) + "@", kStartLimitMs, mark))
      << p->output();
  EXPECT_FALSE(p->saw("alert:", mark)) << p->output();
}

TEST_F(Startup, OfTwoPathsInOneForwardAndOfThreeQuickForwardsOnlyTheLastOpens) {
  auto p = player({}, 300);
  ASSERT_TRUE(p->waitForText("screens: boot start", kStartLimitMs)) << p->output();

  size_t mark = p->lines().size();
  forward(port, a + "\n" + b + "\n");
  ASSERT_TRUE(p->waitForText("project shown: " + b + "@", kStartLimitMs, mark)) << p->output();
  EXPECT_FALSE(p->saw("opening project: " + a, mark)) << p->output();

  mark = p->lines().size();
  forward(port, a + "\n");
  forward(port, c + "\r\n");
  forward(port, b);
  ASSERT_TRUE(p->waitForText("project shown: " + b + "@", kStartLimitMs, mark)) << p->output();
  runUntil([] { return false; }, 800);
  EXPECT_FALSE(p->saw("opening project: " + a, mark)) << p->output();
  EXPECT_FALSE(p->saw("opening project: " + c, mark)) << p->output();
}
