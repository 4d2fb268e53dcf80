// The player as a panel runs it: in kiosk mode inside the cage kiosk
// compositor (headless, Wayland), as a user that is not root. What the output
// shows is read with grim and compared with the offscreen renderer's picture
// of the same page at the output's size.
//
// The output is turned by 180° (cage -r -r). cage 0.1.4 hands a client buffer
// of exactly the output's size straight to the output instead of composing
// it, and its screen copies then repeat the last composed frame (here the
// splash) whatever the client shows since: any full-screen client, a bare GTK
// window too. A turned output is always composed, so each screen copy shows
// the current frame; grim turns the copy back upright.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiosk_pictures.h"
#include "support/cage_session.h"

using namespace qen;
using namespace qen::testing;

namespace {

class CageKiosk : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = CageSession::missingTools();
    if (!missing.empty()) GTEST_SKIP() << "cage kiosk tests need " << missing << " (scripts/install-deps.sh)";
    session = std::make_unique<CageSession>();
    expected = renderedPage(session->scratch());
    ASSERT_TRUE(expected) << "the renderer made no picture of the demo";
    bundle = session->home() + "/demo.vesk";
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);
  }

  double waitForPicture(GdkPixbuf* picture, int timeoutMs) {
    return qen::testing::waitForPicture(*session, lastCopy, picture, timeoutMs);
  }

  std::unique_ptr<CageSession> session;
  GObjectPtr<GdkPixbuf> expected;
  GObjectPtr<GdkPixbuf> lastCopy;
  std::string bundle;
};

}  // namespace

TEST_F(CageKiosk, TheDemosFirstPageFillsTheOutputWithoutTitleBar) {
  auto env = kioskSettings();
  ASSERT_TRUE(session->start({"-r", "-r"}, {QEN_PLAYER_BINARY, bundle}, env)) << "cage did not start";
  PlayerProcess& output = *session->compositor();  // cage's output carries the player's log
  ASSERT_TRUE(output.waitForText("[qen-r] project shown", 30000)) << output.output();
  EXPECT_TRUE(output.saw("[qen-r] kiosk mode: full screen"));
  EXPECT_TRUE(output.saw("[qen-r] screen blanking suspended")) << "no idle inhibitor on Wayland";

  const double share = waitForPicture(expected.get(), 15000);
  ASSERT_TRUE(lastCopy) << "grim took no screen copy";
  EXPECT_EQ(gdk_pixbuf_get_width(lastCopy.get()), CageSession::outputWidth);
  EXPECT_EQ(gdk_pixbuf_get_height(lastCopy.get()), CageSession::outputHeight);
  // A title bar, a frame or a window of another size would move every row.
  EXPECT_LT(share, kSamePicture) << "the output does not show the demo's first page at full size; "
                                 << share * 100 << " % of its pixels differ (last copy: " << session->scratch()
                                 << "/screen.png)\n"
                                 << output.output();
  EXPECT_FALSE(output.exited()) << output.output();
}
