// Leaving kiosk mode in the real qen_r_player, started as a child process in
// kiosk mode: the corner hold, the confirmation, then either the player ends
// (a kiosk session, where the player is the only program) or its window is
// given back to the desktop.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "support/xdotool.h"
#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

constexpr int kStartLimitMs = 20000;
// The corner that the exit hold watches once the player has booted (bottom
// right of the 1920 × 1200 screen), and the confirmation's "Leave" button,
// the last of the alert's buttons, centred on that screen.
constexpr int kCornerX = 1900, kCornerY = 1180;
constexpr int kConfirmX = 1166, kConfirmY = 634;

struct ExitCase {
  const char* name;
  const char* currentDesktop;  // "" : a session without a desktop
  bool playerEnds;
};

class KioskExit : public ::testing::TestWithParam<ExitCase> {
 protected:
  std::unique_ptr<PlayerProcess> player(const ExitCase& c) {
    std::map<std::string, std::string> env{
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_CURRENT_DESKTOP", c.currentDesktop},
        {"DESKTOP_SESSION", ""},
        {"NO_AT_BRIDGE", "1"},
        {"QEN_R_DATA_DIR", qen::app_paths::dataDir()},
        {"QEN_R_SINGLE_INSTANCE_PORT", std::to_string(freeLoopbackPort())},
        {"QEN_R_FTP_PORT", std::to_string(freeLoopbackPort())},
        {"QEN_R_NOTIFY_TCP_PORT", std::to_string(freeLoopbackPort())},
        {"QEN_R_UDP_DISCOVERY_PORT", std::to_string(freeLoopbackPort())},
        {"QEN_R_SPLASH_MS", "300"},
        {"QEN_R_KIOSK", "1"},
        {"QEN_R_KIOSK_HOLD_MS", "300"},
    };
    return std::make_unique<PlayerProcess>(std::vector<std::string>{QEN_PLAYER_BINARY}, env);
  }

  TempDir dir;
  std::string home = dir / "home";
};

}  // namespace

TEST_P(KioskExit, TheConfirmedHoldEndsThePlayerOrGivesTheWindowBack) {
  const auto& c = GetParam();
  auto p = player(c);
  ASSERT_TRUE(p->waitForText("screen blanking suspended", kStartLimitMs)) << p->output();
  ASSERT_TRUE(p->waitForText("screens: boot start", kStartLimitMs)) << p->output();

  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(kCornerX), std::to_string(kCornerY), "mousedown", "1"}));
  ASSERT_TRUE(p->waitForText("screens: boot start alert", 5000)) << p->output();
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  runUntil([] { return false; }, 300);  // the alert's first frame
  ASSERT_TRUE(
      xdotool({"mousemove", "--sync", std::to_string(kConfirmX), std::to_string(kConfirmY), "click", "1"}));
  ASSERT_TRUE(p->waitForText("leaving kiosk mode", 5000)) << p->output();

  if (c.playerEnds) {
    EXPECT_EQ(p->waitForExit(kStartLimitMs), 0) << p->output();
    EXPECT_TRUE(p->waitForText("kiosk mode left: the player ends", 5000)) << p->output();
    EXPECT_TRUE(p->waitForText("screen blanking restored", 5000)) << p->output();
    return;
  }
  EXPECT_TRUE(p->waitForText("kiosk mode left: the window is the desktop's", 5000)) << p->output();
  EXPECT_TRUE(p->waitForText("screen blanking restored", 5000)) << p->output();
  runUntil([] { return false; }, 1000);
  EXPECT_FALSE(p->exited()) << "the player ended on a desktop";
  p->terminate();
  p->waitForExit(5000);
}

INSTANTIATE_TEST_SUITE_P(Sessions, KioskExit,
                         ::testing::Values(ExitCase{"KioskSession", "", true}, ExitCase{"Desktop", "GNOME", false}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });
