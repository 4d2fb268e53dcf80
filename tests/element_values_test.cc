/*
 * Runs value entries and incoming updates against a one-page project and checks what is sent, what
 * state or value an element has afterwards, and what is logged. Builder functions make the
 * elements, entries and update messages; a RunnerHarness is built from them, start("home") opens
 * the page, and then run() pushes values out while apply() brings them in. Sent pairs of LinkID
 * and value collect in order in link.updates. The slider delay tests work in real time, so they
 * let the main loop run with runFor() or runUntil() before looking at the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/live/element_links.h"
#include "emulator/live/element_values.h"
#include "support/main_loop.h"
#include "support/runner_harness.h"
#include "support/stderr_log.h"

using qen::ElementValues;
using qen::Json;
using qen::TaskScope;
using qen::testing::elapsedMs;
using qen::testing::RunnerHarness;
using qen::testing::runFor;
using qen::testing::runTask;
using qen::testing::runUntil;

namespace {

using Clock = std::chrono::steady_clock;

Json button(const std::string& id, const std::string& linkId, const std::string& feedback) {
  Json attributes = {{"Type Feedback", feedback}};
  // An empty linkId leaves the key out, which is a different case from a LinkID of "0"; the
  // outbound table covers both.
  if (!linkId.empty()) attributes["LinkID"] = linkId;
  return Json{{"id", id}, {"type", "button"}, {"states", {{"0", Json::object()}, {"1", Json::object()}}},
              {"attributes", attributes}};
}

// trackState becomes state "0", where settings such as "slider-step" and "delay_fb" live. The
// value starts at "0", which is what the delay tests expect to see while an update is held back.
Json slider(const std::string& id, Json trackState, const std::string& linkId = "5") {
  return Json{{"id", id},
              {"type", "slider"},
              {"states", {{"0", std::move(trackState)}, {"1", Json::object()}}},
              {"attributes", {{"Type Feedback", "LinkID"}, {"LinkID", linkId}, {"Value", "0"}}}};
}

Json valueEntry(const std::string& value, const std::string& linkId = "") {
  Json e = {{"type", "PROPERTY"}, {"property", "Value"}, {"value", value}};
  if (!linkId.empty()) e["link_id"] = linkId;
  return e;
}

Json project(Json elements) {
  return Json{{"pages", Json::array({Json{{"id", "home"}, {"name", "Home"}, {"elements", std::move(elements)}}})}};
}

Json update(const std::string& linkId, const std::string& value) {
  return Json{{"protocol", "vesk_api_v1"}, {"updates", Json::array({Json{{"LinkID", linkId}, {"Value", value}}})}};
}

using Sent = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- values that go out

struct OutboundCase {
  const char* name;
  Json element;
  Json entry;
  Sent sent;
  // The state right after the run, before an update comes in; "" means no state was switched.
  const char* stateAtOnce;
};

class OutboundTest : public ::testing::TestWithParam<OutboundCase> {};

TEST_P(OutboundTest, SendsUnderTheRightLinkIdAndShowsUnlessWaitingForTheEcho) {
  RunnerHarness h(project(Json::array({GetParam().element})));
  h.start("home");
  h.run(Json::array({GetParam().entry}), h.element("btn"));
  EXPECT_EQ(h.link.updates, GetParam().sent);
  EXPECT_EQ(h.state("btn"), GetParam().stateAtOnce);
}

// With "LinkID" feedback the button waits for the echo, so its state stays "". Sending under
// another id, 99 from the entry, gives it no echo to wait for and it switches at once. Blanks are
// trimmed from ids and state keys but not from the sent value: " 1 " goes out as it is and selects
// state "1".
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundTest,
    ::testing::Values(
        OutboundCase{"local_feedback_sends_and_switches", button("btn", "20", "Local"), valueEntry("1"), {{"20", "1"}},
                     "1"},
        OutboundCase{"linkid_feedback_waits_for_the_echo", button("btn", "20", "LinkID"), valueEntry("1"),
                     {{"20", "1"}}, ""},
        OutboundCase{"entry_link_id_wins", button("btn", "20", "LinkID"), valueEntry("1", " 99 "), {{"99", "1"}}, "1"},
        OutboundCase{"linkid_0_sends_nothing", button("btn", "0", "Local"), valueEntry("1"), {}, "1"},
        OutboundCase{"no_linkid_sends_nothing", button("btn", "", "Local"), valueEntry("1"), {}, "1"},
        OutboundCase{"value_sent_untrimmed_state_trimmed", button("btn", "20", "Local"), valueEntry(" 1 "),
                     {{"20", " 1 "}}, "1"},
        OutboundCase{"unknown_state_is_not_switched", button("btn", "20", "Local"), valueEntry("5"), {{"20", "5"}},
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementValuesTest, TheEchoOfTheControlSystemSwitchesALinkIdButton) {
  RunnerHarness h(project(Json::array({button("btn", "20", "LinkID")})));
  h.start("home");
  h.run(Json::array({valueEntry("1")}), h.element("btn"));
  EXPECT_EQ(h.state("btn"), "");
  h.apply(update("20", "1"));
  EXPECT_EQ(h.state("btn"), "1");
}

// The rules are tried in this order: the entry's own id, a source with LinkID feedback, the
// target, then the source. The steps below change the attributes so that a different rule wins.
TEST(ElementValuesTest, OutboundRuleOrder) {
  Json source = button("src", "11", "Local");
  Json target = button("tgt", "22", "Local");
  Json plain = Json::object();
  EXPECT_EQ(ElementValues::resolveOutboundLinkId(plain, source, target), "22");  // target before source
  target["attributes"]["LinkID"] = "0";
  EXPECT_EQ(ElementValues::resolveOutboundLinkId(plain, source, target), "11");  // "0" counts as none
  source["attributes"]["Type Feedback"] = "LinkID";
  target["attributes"]["LinkID"] = "22";
  EXPECT_EQ(ElementValues::resolveOutboundLinkId(plain, source, target), "11");  // a LinkID source first
  EXPECT_EQ(ElementValues::resolveOutboundLinkId(Json{{"link_id", "33"}}, source, target), "33");
  // A source that targets itself under its own id leaves the display to the echo. The other target
  // listens to 22, so an update for 11 would not reach it.
  EXPECT_TRUE(ElementValues::wsOnlyValueUpdate("11", source, source));
  EXPECT_FALSE(ElementValues::wsOnlyValueUpdate("11", source, target));
}

TEST(ElementValuesTest, LinkId30001IsFedBackNotSent) {
  // Neither button's id leads to a send here: 55 reaches the brightness hook as a number and is
  // stored on the second button, which shares the id, as if it had come in.
  RunnerHarness h(project(Json::array({button("btn", "30001", "Local"), button("lamp", "30001", "LinkID")})));
  h.start("home");
  std::vector<int> hook;
  h.runner->setBrightnessHook([&](int percent) { hook.push_back(percent); });
  h.run(Json::array({valueEntry("55")}), h.element("btn"));
  EXPECT_TRUE(h.link.updates.empty());
  EXPECT_EQ(hook, std::vector<int>{55});
  EXPECT_EQ(h.value("lamp"), "55");
  ASSERT_NE(h.runner->cachedLinkIdUpdate("30001"), nullptr);
  EXPECT_EQ((*h.runner->cachedLinkIdUpdate("30001"))["Value"], "55");
}

// ---------------------------------------------------------------- values that come in

struct InboundCase {
  const char* name;
  const char* value;
  const char* state;
  const char* text;  // the "text" of both states, "" when untouched
  const char* logged;
};

class InboundTest : public ::testing::TestWithParam<InboundCase> {};

TEST_P(InboundTest, StateSwitchTextOrMissingState) {
  RunnerHarness h(project(Json::array({button("btn", "12", "LinkID")})));
  h.start("home");
  // Captured around apply() alone, so that lines logged while the page starts do not count.
  qen::testing::captureStderr();
  h.apply(update("12", GetParam().value));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(h.state("btn"), GetParam().state);
  // Both states are checked because a text value must show whichever one is current.
  for (const char* key : {"0", "1"})
    EXPECT_EQ(qen::doc::text(qen::doc::member(h.element("btn")["states"][key], "text")), GetParam().text);
  if (*GetParam().logged)
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
  else
    EXPECT_EQ(log.find("[WS] Value"), std::string::npos) << log;
}

// A value that names a state switches to it, a word becomes the text of both states, and a number
// without a matching state, such as "7", is just logged. A blank value changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InboundTest,
    ::testing::Values(
        InboundCase{"word_becomes_text", "Ready", "", "Ready",
                    "[WS] LinkID Value is text → set text in all states element=btn value=Ready\n"},
        InboundCase{"number_without_state", "7", "", "", "[WS] Value state \"7\" missing in states for btn\n"},
        InboundCase{"state_key", "1", "1", "", ""}, InboundCase{"trimmed_state_key", " 1 ", "1", "", ""},
        InboundCase{"empty", " ", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementValuesTest, LoggedValuesAreBounded) {
  RunnerHarness h(project(Json::array({button("btn", "12", "LinkID")})));
  h.start("home");
  qen::testing::captureStderr();
  h.apply(update("12", std::string(5000, 'w')));
  std::string log = qen::testing::capturedStderr();
  // The log stays under 600 bytes for a 5000-byte value, while the state still gets the full text:
  // shortening must touch the message, not the data.
  EXPECT_LT(log.size(), 600u);
  EXPECT_NE(log.find("(5000 bytes)"), std::string::npos);
  EXPECT_EQ(h.element("btn")["states"]["0"]["text"].get<std::string>().size(), 5000u);
}

struct ClampCase {
  const char* value;
  const char* shown;
};

class SliderClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(SliderClampTest, ControlLinkValuesAreClampedNotStepped) {
  // The step of 10 makes the rule visible: 37.5 must stay 37.5 and not become 40.
  RunnerHarness h(project(Json::array({slider("s", Json{{"slider-step", "10"}})})));
  h.start("home");
  h.apply(update("5", GetParam().value));
  EXPECT_EQ(h.value("s"), GetParam().shown);
}

// Values are held to 0 to 100. A leading number is used, so "42px" gives 42, and text without one
// gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, SliderClampTest,
                         ::testing::Values(ClampCase{"150", "100"}, ClampCase{"abc", "0"}, ClampCase{"-4", "0"},
                                           ClampCase{"37.5", "37.5"}, ClampCase{"42px", "42"}));

TEST(ElementValuesTest, ASlidersOwnValueEntrySendsItsSteppedPositionAsIs) {
  Json s = slider("s", Json{{"slider-step", "10"}}, "");
  s["attributes"]["Value"] = "37";
  s["attributes"]["Type Feedback"] = "Local";
  s["attributes"]["LinkID"] = "8";
  RunnerHarness h(project(Json::array({s})));
  h.start("home");
  // The entry has no value of its own, so the slider's position is sent: 37 on a step of 10 rounds
  // to 40.
  h.run(Json::array({valueEntry("")}), h.element("s"));
  EXPECT_EQ(h.link.updates, (Sent{{"8", "40"}}));
  EXPECT_EQ(h.value("s"), "40");
}

// ---------------------------------------------------------------- slider feedback delay

TEST(SliderFeedbackDelayTest, OnlyTheLastValueShowsOnceValuesPause) {
  RunnerHarness h(project(Json::array({slider("s", Json{{"delay_fb", " 300 "}})})));
  h.start("home");
  std::vector<std::string> shown;  // the value at each redraw of the slider
  h.registry.registerElement("home", "s", [&] { shown.push_back(h.value("s")); }, &h.element("s"));
  // New values come 100 ms apart, less than the 300 ms delay, so a new one restarts the wait and
  // just the 30 gets through.
  for (const char* value : {"10", "20"}) {
    h.apply(update("5", value));
    runFor(100);
  }
  h.apply(update("5", "30"));
  auto lastSent = Clock::now();
  EXPECT_EQ(h.runner->pendingSliderFeedbackCount(), 1u);
  ASSERT_TRUE(runUntil([&] { return h.value("s") == "30"; }, 3000));
  // The clock is read after the update was applied, so a few milliseconds of the delay may already
  // have passed; hence 295 and not 300.
  EXPECT_GE(elapsedMs(lastSent), 295);
  // Held-back values redraw the slider as it was; 10 and 20 never show.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "30");
  for (size_t i = 0; i + 1 < shown.size(); ++i) EXPECT_EQ(shown[i], "0");
  EXPECT_EQ(h.runner->pendingSliderFeedbackCount(), 0u);
}

TEST(SliderFeedbackDelayTest, ADragStartDiscardsTheHeldValue) {
  RunnerHarness h(project(Json::array({slider("s", Json{{"delay_fb", "300"}})})));
  h.start("home");
  h.apply(update("5", "30"));
  runFor(100);
  h.runner->cancelSliderFbDelay(h.element("s"));
  EXPECT_EQ(h.runner->pendingSliderFeedbackCount(), 0u);
  // Long enough for the timer to have fired if it had survived: 100 + 400 ms is past the 300 ms
  // delay.
  runFor(400);
  EXPECT_EQ(h.value("s"), "0");
}

TEST(SliderFeedbackDelayTest, DisposeAndDestructionLeaveNoTimer) {
  {
    RunnerHarness h(project(Json::array({slider("s", Json{{"delay_fb", "100"}})})));
    h.start("home");
    h.apply(update("5", "30"));
    h.runner->dispose();
    EXPECT_EQ(h.runner->pendingSliderFeedbackCount(), 0u);
    EXPECT_EQ(h.runner->cachedLinkIdCount(), 0u);
    runFor(200);
    EXPECT_EQ(h.value("s"), "0");
  }
  int refreshes = 0;
  {
    RunnerHarness h(project(Json::array({slider("s", Json{{"delay_fb", "100"}})})));
    h.start("home");
    h.apply(update("5", "30"));
    EXPECT_EQ(h.runner->pendingSliderFeedbackCount(), 1u);
    // Taken before the runner goes, so a late refresh would show as a higher count.
    refreshes = h.refreshUiCount;
    h.runner.reset();
    runFor(200);  // a timer left behind would fire into the destroyed runner
    EXPECT_EQ(h.refreshUiCount, refreshes);
    EXPECT_EQ(h.value("s"), "0");
  }
}

// ---------------------------------------------------------------- slider drags

TEST(SliderDragTest, PressActionsRunOncePerStepCrossed) {
  Json s = slider("s", Json{{"slider-step", "10"}}, "");
  s["attributes"]["Type Feedback"] = "Local";
  s["action1"] = Json::array({valueEntry("", "44")});
  RunnerHarness h(project(Json::array({s})));
  h.start("home");
  Json& element = h.element("s");
  struct Move {
    const char* value;
    bool force;
  };
  for (Move move : {Move{"12", true}, Move{"14", false}, Move{"17", false}, Move{"26", false}}) {
    qen::ElementLinks::setAttribute(element, "Value", move.value);
    // The moves snap to 10, 10, 20 and 30. The first is forced; 14 stays on step 10 and sends
    // nothing, so three updates leave for four moves.
    runTask(h.runner->fireSliderLinkIdActions(&element, move.force));
    EXPECT_FALSE(element.contains("_slider_linkid_value_override"));
  }
  EXPECT_EQ(h.link.updates, (Sent{{"44", "10"}, {"44", "20"}, {"44", "30"}}));
  EXPECT_EQ(element["_slider_last_linkid_value"], 30.0);
}

TEST(SliderDragTest, TheOverrideIsRemovedWhenTheRunFails) {
  Json s = slider("s", Json::object(), "");
  s["action1"] = Json::array({Json{{"property", "SHOW"}, {"value", "Home"}}});
  RunnerHarness h(project(Json::array({s})));
  h.start("home");
  // Makes the SHOW entry throw in the middle of the run. The override key must be removed on that
  // path too, or it would stay in the document's element.
  h.failNavigation = true;
  EXPECT_THROW(runTask(h.runner->fireSliderLinkIdActions(&h.element("s"), true)), std::runtime_error);
  EXPECT_FALSE(h.element("s").contains("_slider_linkid_value_override"));
}

}  // namespace
