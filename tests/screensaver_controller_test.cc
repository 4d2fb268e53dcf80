/*
 * Runs ScreensaverController in shortened time and checks what it sends and which action lists it
 * runs on going idle and on waking. Rig ties the parts together: the harness holds the document
 * and the runner, the link records the values sent, and the controller works on both. A test arms
 * the timer with scheduleRestart(), lets the main loop run through runUntil() or runFor(), and
 * reports touches with onUserActivity(). The state of "lamp" then tells which list ran last, and
 * it is empty as long as neither has.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emulator/live/screensaver_controller.h"
#include "support/runner_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

// One "second" of screensaver time lasts this long here.
constexpr unsigned kUnitMs = 20;

// A link that can be told it has no channel yet.
class SwitchableLink : public RecordingLink {
 public:
  // Tests flip `open` between sends to see what becomes of a value the link cannot take.
  bool canSend() const override { return open; }
  bool open = true;
};

// A project whose idle list switches "lamp" on and whose wake list switches it off.
Json project(Json time, Json linkId) {
  Json lamp = {{"id", "lamp"}, {"type", "button"}, {"states", {{"0", Json::object()}, {"1", Json::object()}}}};
  Json doc = {{"pages", Json::array({Json{{"id", "p"}, {"elements", Json::array({lamp})}}})},
              {"screensaver_action1", Json::array({Json{{"property", "State"}, {"value", "1"}, {"target", "lamp"}}})},
              {"screensaver_action0", Json::array({Json{{"property", "State"}, {"value", "0"}, {"target", "lamp"}}})}};
  // A null argument leaves the key out, so that a missing setting can be told from a blank one.
  if (!time.is_null()) doc["screensaver_time"] = std::move(time);
  if (!linkId.is_null()) doc["screensaver_link_id"] = std::move(linkId);
  return doc;
}

// `saver` is declared last and so destroyed first, while the runner, the document and the link it
// was given still exist. Page "p" is started before the controller is made.
struct Rig {
  Rig(Json time, Json linkId) : h(project(std::move(time), std::move(linkId))) {
    h.start("p");
    saver = std::make_unique<ScreensaverController>(h.document, *h.runner, &link, kUnitMs);
  }
  RunnerHarness h;
  SwitchableLink link;
  std::unique_ptr<ScreensaverController> saver;
};

}  // namespace

TEST(ScreensaverController, GoesIdleAfterTheTimeAndWakesOnTheNextTouch) {
  Rig rig("3", "500");
  rig.saver->scheduleRestart();
  ASSERT_TRUE(runUntil([&] { return rig.saver->idle(); }, 2000));
  ASSERT_TRUE(runUntil([&] { return rig.h.state("lamp") == "1"; }, 2000)) << "the idle list ran";
  EXPECT_EQ(rig.link.updates, (Sent{{"500", "1"}}));
  // 100 ms is longer than the idle time of 3 * 20 = 60 ms, so a timer that kept repeating would
  // have sent a second "1".
  runFor(5 * kUnitMs);
  EXPECT_EQ(rig.link.updates.size(), 1u) << "one time-out per idle period";

  rig.saver->onUserActivity();
  EXPECT_FALSE(rig.saver->idle());
  EXPECT_TRUE(rig.saver->timerRunning()) << "the time starts again";
  ASSERT_TRUE(runUntil([&] { return rig.h.state("lamp") == "0"; }, 2000)) << "the wake list ran";
  EXPECT_EQ(rig.link.updates, (Sent{{"500", "1"}, {"500", "0"}}));
  ASSERT_TRUE(runUntil([&] { return rig.saver->idle(); }, 2000)) << "and it goes idle again";
}

TEST(ScreensaverController, RegularTouchesKeepItAwake) {
  Rig rig("5", "500");  // 100 ms
  rig.saver->scheduleRestart();
  for (int i = 0; i < 8; ++i) {
    // Touches come every 60 ms against a limit of 100 ms. The loop lasts about 480 ms in all, so
    // the controller stays awake only if each touch restarts the time.
    runFor(60);
    rig.saver->onUserActivity();
  }
  EXPECT_FALSE(rig.saver->idle());
  EXPECT_TRUE(rig.link.updates.empty());
  EXPECT_EQ(rig.h.state("lamp"), "");
}

TEST(ScreensaverController, IsArmedOnlyWithAWholeTimeAboveZeroAndALinkId) {
  // The link id is blank or missing, or the time is missing, zero, negative or no whole number:
  // "3s" is not read as 3.
  struct Case {
    Json time, linkId;
  } cases[] = {
      {"3", ""}, {"3", "  "}, {"3", Json()}, {"3s", "500"}, {"0", "500"}, {"-5", "500"}, {Json(), "500"}, {"abc", "500"},
  };
  for (const auto& c : cases) {
    Rig rig(c.time, c.linkId);
    rig.saver->scheduleRestart();
    EXPECT_FALSE(rig.saver->timerRunning()) << c.time.dump() << " " << c.linkId.dump();
    rig.saver->onUserActivity();
    runFor(5 * kUnitMs);
    EXPECT_FALSE(rig.saver->idle());
    EXPECT_TRUE(rig.link.updates.empty());
    EXPECT_EQ(rig.h.state("lamp"), "") << "actions alone do not arm it";
  }
  EXPECT_EQ(ScreensaverController::idleSeconds(Json{{"screensaver_time", " 30 "}}), 30);
  EXPECT_EQ(ScreensaverController::linkId(Json{{"screensaver_link_id", " 500 "}}), "500");
}

TEST(ScreensaverController, ValuesTheLinkCannotCarryAreDroppedButTheActionsRun) {
  Rig rig("2", "500");
  rig.link.open = false;
  rig.saver->scheduleRestart();
  ASSERT_TRUE(runUntil([&] { return rig.h.state("lamp") == "1"; }, 2000));
  // The link opens after the idle list has run, so a "1" kept for later would show up in front of
  // the "0".
  rig.link.open = true;
  rig.saver->onUserActivity();
  ASSERT_TRUE(runUntil([&] { return rig.h.state("lamp") == "0"; }, 2000));
  EXPECT_EQ(rig.link.updates, (Sent{{"500", "0"}})) << "the \"1\" is not queued for later";
}

TEST(ScreensaverController, TheTimeIsReadAgainAtEveryRestart) {
  Rig rig("1000", "500");
  rig.saver->scheduleRestart();
  // The running timer was set for 1000 * 20 ms = 20 s and is not shortened. The touch below
  // restarts it, and the new value of 2 units, 40 ms, then applies.
  rig.h.document["screensaver_time"] = "2";
  runFor(5 * kUnitMs);
  EXPECT_FALSE(rig.saver->idle()) << "the running timer keeps its time";
  rig.saver->onUserActivity();
  EXPECT_TRUE(runUntil([&] { return rig.saver->idle(); }, 2000));
}

TEST(ScreensaverController, DisposeCancelsTheTimerAndSendsNothing) {
  Rig rig("2", "500");
  rig.saver->scheduleRestart();
  rig.saver->dispose();
  EXPECT_FALSE(rig.saver->timerRunning());
  // After dispose() neither a touch nor a restart may arm the timer again; the wait of 200 ms is
  // five times the idle time.
  rig.saver->onUserActivity();
  rig.saver->scheduleRestart();
  runFor(10 * kUnitMs);
  EXPECT_FALSE(rig.saver->idle());
  EXPECT_TRUE(rig.link.updates.empty());
  rig.saver.reset();  // a timer left behind would fire into freed memory here
  runFor(5 * kUnitMs);
}

TEST(ScreensaverController, WithoutALinkOnlyTheActionsRun) {
  Rig rig("1", "500");
  rig.saver->attachLink(nullptr);
  rig.saver->scheduleRestart();
  EXPECT_TRUE(runUntil([&] { return rig.h.state("lamp") == "1"; }, 2000));
  EXPECT_TRUE(rig.link.updates.empty());
}
