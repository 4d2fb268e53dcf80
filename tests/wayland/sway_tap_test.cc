// A tap through a Wayland compositor: the player in kiosk mode under sway
// (headless, as the cage tests' user), a pointer device of the test's own in
// sway's seat, and screen copies by grim compared with the renderer's
// pictures. cage offers no way to make input; sway offers a virtual pointer.
// The pointer exists before the player starts, so the player's seat has a
// pointer from its first frame on (a device that comes later races the
// client's binding of its pointer). sway composes the full-screen client's
// frames, so its screen copies are current without cage's turned output; they
// include the pointer's small arrow, well within the tolerance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kiosk_pictures.h"
#include "support/cage_session.h"
#include "support/virtual_pointer.h"

using namespace qen;
using namespace qen::testing;

namespace {

// The demo (1280 × 800) on the 1280 × 720 output: scaled by 0.9, centred.
struct OutputPoint {
  int x;
  int y;
};
constexpr OutputPoint kSettingsButton{676, 328};  // "Settings" on the first page: shows the page "Settings"
// The page "Settings": its list of rooms (scrolls) and what lies left of it.
constexpr OutputArea kRoomsList{604, 99, 576, 594};
constexpr OutputArea kLeftOfTheList{64, 0, 522, 720};
constexpr double kScrolled = 0.05;  // share of the list's pixels that a scroll by a few rows changes at least

// sway with one headless output of the output's size, no bar, no borders.
std::string writeSwayConfig(const std::string& folder) {
  const std::string path = folder + "/sway.config";
  std::ofstream(path) << "output HEADLESS-1 mode " << CageSession::outputWidth << "x" << CageSession::outputHeight
                      << " position 0 0\n"
                      << "default_border none\n"
                      << "xwayland disable\n";
  return path;
}

class SwayTap : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = CageSession::missingTools({"sway", "grim"});
    if (!missing.empty()) GTEST_SKIP() << "the tap under Wayland needs " << missing << " (scripts/install-deps.sh)";
    session = std::make_unique<CageSession>();
    firstPage = renderedPage(session->scratch());
    settingsPage = renderedPage(session->scratch(), "Settings");
    ASSERT_TRUE(firstPage && settingsPage) << "the renderer made no picture of the demo";
    const std::string bundle = session->home() + "/demo.vesk";
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);

    ASSERT_TRUE(session->startCompositor({"sway", "-c", writeSwayConfig(session->scratch())}))
        << "sway did not start\n"
        << session->compositor()->output();
    pointer = std::make_unique<VirtualPointer>(session->displayPath());
    ASSERT_TRUE(pointer->ready()) << "sway offers no virtual pointer";
    player = session->startClient({QEN_PLAYER_BINARY, bundle}, playerSettings());
    ASSERT_TRUE(player->waitForText("[qen-r] project shown", 30000)) << player->output();
    const double share = waitForPicture(firstPage.get(), 15000);
    ASSERT_LT(share, kSamePicture) << "the output does not show the demo's first page; " << share * 100
                                   << " % of its pixels differ (last copy: " << session->scratch() << "/screen.png)\n"
                                   << player->output();
  }

  virtual std::map<std::string, std::string> playerSettings() const { return kioskSettings(); }

  double waitForPicture(GdkPixbuf* picture, int timeoutMs) {
    return qen::testing::waitForPicture(*session, lastCopy, picture, timeoutMs);
  }

  void tap(OutputPoint at) {
    pointer->moveTo(at.x, at.y, CageSession::outputWidth, CageSession::outputHeight);
    pointer->press();
    pointer->release();
  }

  std::unique_ptr<CageSession> session;
  std::unique_ptr<VirtualPointer> pointer;
  std::unique_ptr<PlayerProcess> player;
  GObjectPtr<GdkPixbuf> firstPage;
  GObjectPtr<GdkPixbuf> settingsPage;
  GObjectPtr<GdkPixbuf> lastCopy;
};

}  // namespace

TEST_F(SwayTap, APressOnAButtonRunsItsAction) {
  tap(kSettingsButton);
  const double share = waitForPicture(settingsPage.get(), 15000);
  EXPECT_LT(share, kSamePicture) << "the tap on \"Settings\" did not show the page \"Settings\"; " << share * 100
                                 << " % of the pixels differ (last copy: " << session->scratch() << "/screen.png)\n"
                                 << player->output();
  EXPECT_FALSE(player->exited()) << player->output();
}

TEST_F(SwayTap, AWheelTurnOverTheListOfRoomsScrollsIt) {
  tap(kSettingsButton);
  ASSERT_LT(waitForPicture(settingsPage.get(), 15000), kSamePicture) << player->output();

  pointer->moveTo(kRoomsList.x + kRoomsList.width / 2, kRoomsList.y + kRoomsList.height / 2,
                  CageSession::outputWidth, CageSession::outputHeight);
  pointer->wheel(3);
  double listShare = 0.0;
  watchScreen(*session, lastCopy, 10000, [&](GdkPixbuf* copy) {
    listShare = differingShareIn(copy, settingsPage.get(), kRoomsList);
    return listShare > kScrolled;
  });
  EXPECT_GT(listShare, kScrolled) << "the list of rooms did not move (last copy: " << session->scratch()
                                  << "/screen.png)\n"
                                  << player->output();
  EXPECT_LT(differingShareIn(lastCopy.get(), settingsPage.get(), kLeftOfTheList), kSamePicture)
      << "more than the list moved";
}

namespace {

// The exit hold's corner (the window's bottom-right 80 × 80, the window filling
// the output) and the middle of the confirmation's "Leave" button, the last of
// the buttons of the alert centred on the output (as a screen copy shows it).
constexpr OutputPoint kExitCorner{1270, 710};
constexpr OutputPoint kLeaveButton{876, 397};
constexpr int kHoldMs = 300;

// The player in a kiosk session (no desktop to give the window back to), with
// a short exit hold.
class SwayKioskExit : public SwayTap {
 protected:
  std::map<std::string, std::string> playerSettings() const override {
    auto settings = kioskSettings();
    settings["QEN_R_KIOSK_HOLD_MS"] = std::to_string(kHoldMs);
    settings["XDG_CURRENT_DESKTOP"] = "";
    settings["DESKTOP_SESSION"] = "";
    return settings;
  }
};

}  // namespace

TEST_F(SwayKioskExit, TheConfirmedCornerHoldEndsThePlayer) {
  pointer->moveTo(kExitCorner.x, kExitCorner.y, CageSession::outputWidth, CageSession::outputHeight);
  pointer->press();
  double share = 0.0;
  watchScreen(*session, lastCopy, 8000, [&](GdkPixbuf* copy) {
    share = CageSession::differingShare(copy, firstPage.get());
    return share > kSamePicture;
  });
  pointer->release();
  ASSERT_GT(share, kSamePicture) << "the hold in the corner showed no confirmation (last copy: "
                                 << session->scratch() << "/screen.png)\n"
                                 << player->output();

  tap(kLeaveButton);
  const auto status = player->waitForExit(10000);
  ASSERT_TRUE(status.has_value()) << "the player still runs after \"Leave\" (the confirmation: " << session->scratch()
                                  << "/screen.png)\n"
                                  << player->output();
  EXPECT_EQ(*status, 0) << player->output();
  EXPECT_TRUE(player->waitForText("kiosk mode left: the player ends", 5000)) << player->output();
}
