/*
 * Checks the decisions of KioskMode and the window size from WindowPresentation, mostly as tables
 * of cases. The kiosk tests put settings into the environment and ask isActive or exitKind; one
 * installs a platform that takes the place of the setting. That platform is kept between calls, so
 * the test that installs it also has to remove it.
 */
#include "services/platform/kiosk_mode.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "widgets/window_presentation.h"

namespace qen {
namespace {

using testing::ScopedEnv;

struct ActiveCase {
  const char* setting;
  bool active;
};

class KioskModeSetting : public ::testing::TestWithParam<ActiveCase> {};

// Off unless the machine's setting says 1; anything else leaves the desktop.
TEST_P(KioskModeSetting, IsActiveOnlyWhenTheSettingIsOne) {
  const auto& c = GetParam();
  ScopedEnv env("QEN_R_KIOSK", c.setting);
  EXPECT_EQ(KioskMode::isActive(), c.active);
}

INSTANTIATE_TEST_SUITE_P(Cases, KioskModeSetting,
                         ::testing::Values(ActiveCase{"1", true}, ActiveCase{"0", false}, ActiveCase{"", false},
                                           ActiveCase{"2", false}, ActiveCase{"yes", false}));

TEST(KioskMode, AnInstalledPlatformAnswersInsteadOfTheSetting) {
  ScopedEnv env("QEN_R_KIOSK", "1");
  int exits = 0;
  // The first function answers isActive, the second is run by exit. With the setting at 1, a false
  // answer can only come from the platform.
  KioskMode::setPlatform({[] { return false; }, [&] { ++exits; }});
  EXPECT_FALSE(KioskMode::isActive());
  KioskMode::exit();
  EXPECT_EQ(exits, 1);
  // An empty platform removes the installed one. This must happen before the test ends, because
  // the installed function refers to the local variable exits.
  KioskMode::setPlatform({});
  EXPECT_TRUE(KioskMode::isActive());
  KioskMode::exit();  // nothing installed: nothing to leave
  EXPECT_EQ(exits, 1);
}

struct ExitCase {
  const char* setting;
  const char* currentDesktop;  // nullptr: unset
  const char* desktopSession;
  KioskMode::ExitKind kind;
};

class KioskModeExit : public ::testing::TestWithParam<ExitCase> {};

// A session with a desktop gets its window back; a kiosk session (the player
// alone) ends the player; the setting overrides the guess.
TEST_P(KioskModeExit, DesktopSessionsKeepThePlayerKioskSessionsEndIt) {
  const auto& c = GetParam();
  ScopedEnv env("QEN_R_KIOSK_EXIT", c.setting);
  // Null removes the variable, while "" sets it to empty; both are among the cases.
  if (c.currentDesktop)
    env.set("XDG_CURRENT_DESKTOP", c.currentDesktop);
  else
    env.unset("XDG_CURRENT_DESKTOP");
  if (c.desktopSession)
    env.set("DESKTOP_SESSION", c.desktopSession);
  else
    env.unset("DESKTOP_SESSION");
  EXPECT_EQ(KioskMode::exitKind(), c.kind);
}

using Kind = KioskMode::ExitKind;
// quit and window decide by themselves, whatever the session is. An unknown value such as
// sometimes counts as no setting, and the two desktop variables decide: KDE keeps the window, none
// ends the player. Empty desktop names count as none.
INSTANTIATE_TEST_SUITE_P(
    Cases, KioskModeExit,
    ::testing::Values(ExitCase{"", "GNOME", nullptr, Kind::showWindow}, ExitCase{"", nullptr, "xfce", Kind::showWindow},
                      ExitCase{"", nullptr, nullptr, Kind::endPlayer}, ExitCase{"", "", "", Kind::endPlayer},
                      ExitCase{"quit", "GNOME", "gnome", Kind::endPlayer},
                      ExitCase{"window", nullptr, nullptr, Kind::showWindow},
                      ExitCase{"sometimes", nullptr, nullptr, Kind::endPlayer},
                      ExitCase{"sometimes", "KDE", nullptr, Kind::showWindow}));

struct FitCase {
  int areaWidth, areaHeight;
  int width, height;
};

class WindowFit : public ::testing::TestWithParam<FitCase> {};

// The design size where it fits; otherwise as large as the area allows with
// the design's aspect.
TEST_P(WindowFit, DesignSizeScaledDownToTheArea) {
  const auto& c = GetParam();
  GdkRectangle size = WindowPresentation::fittedSize({0, 0, c.areaWidth, c.areaHeight});
  EXPECT_EQ(size.width, c.width);
  EXPECT_EQ(size.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowFit,
                         ::testing::Values(FitCase{1920, 1200, 1920, 1200}, FitCase{2560, 1440, 1920, 1200},
                                           FitCase{1280, 720, 1152, 720}, FitCase{1280, 800, 1280, 800},
                                           FitCase{1366, 705, 1128, 705}, FitCase{1024, 1200, 1024, 640},
                                           FitCase{1920, 1080, 1728, 1080}));

}  // namespace
}  // namespace qen
