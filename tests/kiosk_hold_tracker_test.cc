#include <gtest/gtest.h>

#include "support/main_loop.h"
#include "widgets/kiosk_hold_tracker.h"

using namespace qen;
using namespace qen::testing;

namespace {
// Runs the main loop for `ms` (the hold has its own timer to test).
void pass(int ms) { runUntil([] { return false; }, ms); }
}  // namespace

TEST(KioskHoldTracker, AHoldOfTheFullTimeAsksOnce) {
  int asked = 0;
  KioskHoldTracker hold(200, [&] { ++asked; });
  hold.pointerDown(1, true);
  EXPECT_TRUE(runUntil([&] { return asked == 1; }, 2000));
  EXPECT_FALSE(hold.holding());
  pass(300);
  EXPECT_EQ(asked, 1);
}

TEST(KioskHoldTracker, ReleasingEarlyAsksNothingAndANewHoldStartsFromZero) {
  int asked = 0;
  KioskHoldTracker hold(300, [&] { ++asked; });
  hold.pointerDown(1, true);
  pass(200);
  hold.pointerUp(1);
  hold.pointerDown(1, true);
  pass(200);  // 400 ms since the first press, 200 ms into the new hold
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(runUntil([&] { return asked == 1; }, 2000));
}

TEST(KioskHoldTracker, OtherPointersNeitherRestartNorEndTheHold) {
  int asked = 0;
  KioskHoldTracker hold(300, [&] { ++asked; });
  hold.pointerDown(1, true);
  pass(150);
  hold.pointerDown(2, true);
  hold.pointerUp(2);
  hold.pointerCancel(3);
  EXPECT_EQ(hold.followed(), 1);
  // Still the first finger's timer: it fires 300 ms after the first press.
  auto pressed = g_get_monotonic_time();
  EXPECT_TRUE(runUntil([&] { return asked == 1; }, 2000));
  EXPECT_LT(g_get_monotonic_time() - pressed, 280 * 1000);
}

TEST(KioskHoldTracker, PressesOutsideTheAreaAndCancelsDoNotHold) {
  int asked = 0;
  KioskHoldTracker hold(100, [&] { ++asked; });
  hold.pointerDown(1, false);
  EXPECT_FALSE(hold.holding());
  hold.pointerDown(2, true);
  hold.pointerCancel(2);
  hold.pointerDown(3, true);
  hold.cancel();
  pass(250);
  EXPECT_EQ(asked, 0);
}
