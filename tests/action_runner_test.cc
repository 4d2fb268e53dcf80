/*
 * Drives an ActionRunner with lists of action entries on a small project and checks what each run
 * leaves behind. The harness is started on a page and runs a list for one element; the test then
 * reads the document, the recorded navigation calls, the redraws and the number of refreshes.
 * Tables of cases cover page verbs, delays, conditions and comparisons. Tests that wait spawn a
 * coroutine in a TaskScope and turn the main loop themselves, with the list and flags it refers to
 * kept in the test body. The last ones destroy the runner or the caller in the middle of a wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/main_loop.h"
#include "support/runner_harness.h"

using qen::ActionRunner;
using qen::Json;
using qen::Task;
using qen::TaskScope;
using qen::testing::elapsedMs;
using qen::testing::RunnerHarness;
using qen::testing::runFor;
using qen::testing::runUntil;

namespace {

using Clock = std::chrono::steady_clock;

// The differences between the elements matter: btn has three states but no current one, lamp
// starts in state 1, and plain has neither states nor attributes. The id shared is on both Home
// and Main, while far is on Elsewhere alone. Popup has is_subpage as a text and Dialog as a
// boolean. The menu page has an empty id, so the runner refers to it by its name.
Json project() {
  return Json::parse(R"({"pages": [
    {"id": "home", "name": "Home", "elements": [
      {"id": "btn", "type": "button", "states": {"0": {}, "1": {}, "2": {}},
       "attributes": {"Type Feedback": "Local", "Level": "5"}},
      {"id": "lamp", "type": "button", "current_state": "1",
       "states": {"0": {"background-color": "#000000"}, "1": {"background-color": "#111111"}}},
      {"id": "plain", "type": "button"},
      {"id": "knob", "type": "slider", "states": {"0": {}, "1": {}}, "attributes": {"Value": "40"}},
      {"id": "shared", "states": {"0": {}}}
    ]},
    {"id": "main", "name": "Main", "elements": [{"id": "shared", "states": {"0": {}}}]},
    {"id": "", "name": "SubPage Menu", "elements": [{"id": "item", "states": {"0": {}}}]},
    {"id": "popup", "name": "Popup", "is_subpage": "true"},
    {"id": "dialog", "name": "Dialog", "is_subpage": true},
    {"id": "elsewhere", "name": "Elsewhere", "elements": [{"id": "far", "states": {"0": {}, "1": {}}}]}
  ]})");
}

// Has no target, so a property written this way goes to the element the run was started for.
Json entry(const std::string& property, const std::string& value) {
  return Json{{"type", "PROPERTY"}, {"property", property}, {"value", value}};
}

class ActionRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { h.start("home"); }
  RunnerHarness h{project()};
};

// ---------------------------------------------------------------- page verbs

TEST_F(ActionRunnerTest, ShowChangesPageWithHistoryAndPreviousPageGoesBack) {
  // The entry gives the page's name, while the current page and the history are kept by id.
  h.run(Json::array({entry("SHOW", "Main")}), h.element("btn"));
  EXPECT_EQ(h.runner->currentPageId, "main");
  EXPECT_EQ(h.runner->pageHistory, std::vector<std::string>{"home"});

  // The blanks are trimmed. Going back loads home without a push; a push here would leave main on
  // the history, which must end up empty.
  h.run(Json::array({entry("SHOW", " PREVIOUS_PAGE ")}), h.element("btn"));
  EXPECT_EQ(h.calls, (std::vector<std::string>{"load main push", "load home"}));
  EXPECT_EQ(h.runner->currentPageId, "home");
  EXPECT_TRUE(h.runner->pageHistory.empty());

  // With an empty history it is an ordinary page reference, naming nothing.
  h.run(Json::array({entry("SHOW", "PREVIOUS_PAGE")}), h.element("btn"));
  // Calls add up over the whole test, so a count of two means that this third run made none.
  EXPECT_EQ(h.calls.size(), 2u);
}

struct ShowCase {
  const char* name;
  Json entry;
  // What the harness records: a load with push for a full page, a show or hide for a sub-page, and
  // nothing when the entry leads nowhere.
  std::vector<std::string> calls;
};

class ShowDecisionTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowDecisionTest, CallsTheRightNavigation) {
  RunnerHarness h(project());
  h.start("home");
  h.run(Json::array({GetParam().entry}), h.element("btn"));
  EXPECT_EQ(h.calls, GetParam().calls);
}

// SHOW goes by the kind of page: the name prefix or a boolean is_subpage shows a sub-page, and
// other pages are loaded, so Popup with its text "true" is a full page. HIDE and SHOW_SUBPAGE do
// not ask for the kind, which is why Main can be shown as a sub-page. They also pass on a
// reference that matches no page, with its blanks, where SHOW drops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowDecisionTest,
    ::testing::Values(
        ShowCase{"full page by name", entry("SHOW", "Main"), {"load main push"}},
        ShowCase{"trimmed reference", entry("SHOW", "  Main "), {"load main push"}},
        ShowCase{"sub-page by name prefix", entry("SHOW", "SubPage Menu"), {"show SubPage Menu"}},
        ShowCase{"is_subpage text is not a sub-page", entry("SHOW", "Popup"), {"load popup push"}},
        ShowCase{"is_subpage true", entry("SHOW", "Dialog"), {"show dialog"}},
        ShowCase{"unknown page", entry("SHOW", "Nowhere"), {}},
        ShowCase{"no value", Json{{"property", "SHOW"}}, {}},
        ShowCase{"target is ignored by page verbs", Json{{"property", "SHOW"}, {"value", "Main"}, {"target", "x"}},
                 {"load main push"}},
        ShowCase{"hide a page that is not shown", entry("HIDE", "Dialog"), {"hide dialog"}},
        ShowCase{"hide by trimmed name", entry("HIDE_SUBPAGE", " SubPage Menu "), {"hide SubPage Menu"}},
        ShowCase{"hide unknown keeps the text", entry("HIDE", " Nope "), {"hide  Nope "}},
        ShowCase{"hide without value", Json{{"property", "HIDE"}}, {"hide "}},
        ShowCase{"show_subpage of a full page", entry("SHOW_SUBPAGE", "Main"), {"show main"}},
        ShowCase{"show_subpage unknown", entry("SHOW_SUBPAGE", "Nope"), {"show Nope"}}),
    [](const auto& info) {
      // GoogleTest takes letters, digits and underscores in a test name, so "hide by trimmed name"
      // becomes hide_by_trimmed_name. Two cases that differ just in punctuation would get the same
      // name.
      std::string name = info.param.name;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(ActionRunnerTest, HideNeverChangesTheCurrentPage) {
  h.run(Json::array({entry("SHOW", "SubPage Menu")}), h.element("btn"));
  EXPECT_EQ(h.runner->openSubpageIds, std::vector<std::string>{"SubPage Menu"});
  // The second entry hides a full page that is not open, which must leave the current page alone
  // too.
  h.run(Json::array({entry("HIDE", "SubPage Menu"), entry("HIDE", "Main")}), h.element("btn"));
  EXPECT_TRUE(h.runner->openSubpageIds.empty());
  EXPECT_EQ(h.runner->currentPageId, "home");
}

TEST_F(ActionRunnerTest, TargetsAfterAPageChangeAreLookedForOnTheNewPageFirst) {
  // The target is looked up when its entry is reached, not when the run starts. By then Main is
  // the current page, so its copy of shared takes the state and the one on Home, element 4, gets
  // none.
  h.run(Json::array({entry("SHOW", "Main"), Json{{"property", "State"}, {"value", "0"}, {"target", "shared"}}}),
        h.element("btn"));
  EXPECT_EQ(h.page("Main")["elements"][0]["current_state"], "0");
  EXPECT_FALSE(h.page("Home")["elements"][4].contains("current_state"));
}

TEST_F(ActionRunnerTest, TargetsNotDrawnAreFoundInTheDocument) {
  // The page shown is home and far is on Elsewhere, so the lookup must go beyond the current page.
  // The last argument asks for a refresh, on which the checks below depend.
  h.run(Json::array({Json{{"property", "State"}, {"value", "1"}, {"target", "far"}}}), h.element("btn"), true);
  EXPECT_EQ(h.state("far"), "1");
  // Not drawn: nothing to redraw, the screen is still refreshed.
  EXPECT_TRUE(h.redraws.empty());
  EXPECT_EQ(h.refreshUiCount, 1);
}

TEST_F(ActionRunnerTest, NavigationFailureEndsTheRunAndReachesTheCaller) {
  h.failNavigation = true;
  EXPECT_THROW(h.run(Json::array({entry("SHOW", "Main"), entry("State", "2")}), h.element("btn"), true),
               std::runtime_error);
  // The exception leaves the run at its first entry, so neither the State entry nor the closing
  // refresh is reached.
  EXPECT_EQ(h.state("btn"), "");
  EXPECT_EQ(h.refreshUiCount, 0);
}

// ---------------------------------------------------------------- DELAY

struct DelayCase {
  const char* name;
  Json value;  // null: no value key
  // The least time the run must take; 0 means that it must not go back to the main loop at all.
  int waitsMs;
};

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, WaitsOnlyForPositiveWholeNumbers) {
  RunnerHarness h(project());
  h.start("home");
  Json delay = {{"property", "DELAY"}};
  // For null the key is left out altogether, since a key that holds null would be a different
  // input.
  if (!GetParam().value.is_null()) delay["value"] = GetParam().value;
  Json list = Json::array({delay, entry("State", "1")});
  TaskScope scope;
  bool done = false;
  auto start = Clock::now();
  // The lambda captures nothing and takes what it needs as parameters: a coroutine's frame keeps
  // its parameters, while captures stay in the lambda object and are lost with it.
  auto body = [](ActionRunner& runner, Json* list, Json* element, bool& done) -> Task<void> {
    auto run = runner.runActions(list, element, false);
    co_await std::move(run);
    done = true;
  };
  // The task runs inside spawn up to its first real wait, so done can be checked right after it.
  scope.spawn(body(*h.runner, &list, &h.element("btn"), done));
  if (GetParam().waitsMs == 0) {
    // No wait: the run is over before the main loop turns once.
    EXPECT_TRUE(done);
  } else {
    EXPECT_FALSE(done);
    ASSERT_TRUE(runUntil([&] { return done; }, 5000));
    // Five milliseconds of slack for timer and clock rounding: a wait of 500 passes from 495 on.
    EXPECT_GE(elapsedMs(start), GetParam().waitsMs - 5);
  }
  EXPECT_EQ(h.state("btn"), "1");
}

// A number and its text count alike, and blanks around it are trimmed. A value that is no positive
// whole number gives no wait and no error: 2.5 is not cut to 2, and the State entry after it still
// runs.
INSTANTIATE_TEST_SUITE_P(Cases, DelayTest,
                         ::testing::Values(DelayCase{"half_second", "500", 500}, DelayCase{"number", 120, 120},
                                           DelayCase{"blanks", " 80 ", 80}, DelayCase{"zero", "0", 0},
                                           DelayCase{"negative", "-5", 0}, DelayCase{"fraction", "2.5", 0},
                                           DelayCase{"word", "soon", 0}, DelayCase{"absent", nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActionRunnerTest, EntriesWithAMissingTargetAreSkippedDelaysIncluded) {
  TaskScope scope;
  bool done = false;
  Json list = Json::array({Json{{"property", "DELAY"}, {"value", "5000"}, {"target", "nobody"}},
                           Json{{"property", "State"}, {"value", "1"}, {"target", "nobody"}}, entry("State", "2")});
  auto body = [](ActionRunner& runner, Json* list, Json* element, bool& done) -> Task<void> {
    auto run = runner.runActions(list, element, false);
    co_await std::move(run);
    done = true;
  };
  scope.spawn(body(*h.runner, &list, &h.element("btn"), done));
  // Already true without a turn of the main loop, so the DELAY of 5000 ms was dropped for its
  // missing target before it could begin.
  EXPECT_TRUE(done);
  EXPECT_EQ(h.state("btn"), "2");
}

TEST_F(ActionRunnerTest, TwoRunsOfADelayListRunSideBySide) {
  // Both runs get this same list and element. A second run that restarted the first one's delay
  // would move the first switch from about 1000 ms to about 1300 ms, beyond the upper bound
  // checked below.
  Json list = Json::array({entry("DELAY", "1000"), entry("State", "1")});
  std::vector<long long> switchedAt;
  auto t0 = Clock::now();
  // Each redraw of the element is one run's switch; it is reset to see the next.
  h.registry.registerElement("home", "btn",
                             [&] {
                               switchedAt.push_back(elapsedMs(t0));
                               qen::doc::set(h.element("btn"), "current_state", "0");
                             },
                             &h.element("btn"));
  TaskScope scope;
  int finished = 0;
  auto body = [](ActionRunner& runner, Json* list, Json* element, int& finished) -> Task<void> {
    auto run = runner.runActions(list, element, true);
    co_await std::move(run);
    ++finished;
  };
  scope.spawn(body(*h.runner, &list, &h.element("btn"), finished));
  runFor(300);
  // Measured rather than taken as 300, since runFor may take longer; the bounds below are counted
  // from the real start.
  long long secondStart = elapsedMs(t0);
  scope.spawn(body(*h.runner, &list, &h.element("btn"), finished));
  // Both runs are in their delay now, so the second start neither replaced the first run nor was
  // refused.
  EXPECT_EQ(h.runner->activeRunCount(), 2u);
  ASSERT_TRUE(runUntil([&] { return finished == 2; }, 8000));
  ASSERT_EQ(switchedAt.size(), 2u);
  EXPECT_GE(switchedAt[0], 995);
  EXPECT_GE(switchedAt[1], secondStart + 995);
  // The first switch came from the first run, before the second one's time.
  EXPECT_LT(switchedAt[0], secondStart + 995);
  EXPECT_EQ(h.runner->activeRunCount(), 0u);
}

// ---------------------------------------------------------------- state and style entries

TEST_F(ActionRunnerTest, StateOnAButtonAlsoSetsItsValueOnASliderOnlyItsState) {
  // On a button the Value attribute follows the state, so both read 2 afterwards.
  h.run(Json::array({entry("State", "2")}), h.element("btn"));
  EXPECT_EQ(h.state("btn"), "2");
  EXPECT_EQ(h.value("btn"), "2");

  h.run(Json::array({entry("State", "1")}), h.element("knob"));
  EXPECT_EQ(h.state("knob"), "1");
  // A slider's Value is its level, 40 in the project, and a change of state must not overwrite it.
  EXPECT_EQ(h.value("knob"), "40");

  // A state the element does not have is still taken, and attributes are made.
  h.run(Json::array({entry("State", "9")}), h.element("plain"));
  EXPECT_EQ(h.state("plain"), "9");
  EXPECT_EQ(h.value("plain"), "9");
}

TEST_F(ActionRunnerTest, StyleEntryWithATargetWritesTheTargetsCurrentState) {
  Json write = {{"property", "background-color"}, {"value", "#ff0000"}, {"target", "lamp"}};
  // The list runs for btn but writes to lamp. Lamp's current_state is 1, so the colour goes into
  // that state and state 0 keeps its own.
  h.run(Json::array({write}), h.element("btn"), true);
  EXPECT_EQ(h.element("lamp")["states"]["1"]["background-color"], "#ff0000");
  EXPECT_EQ(h.element("lamp")["states"]["0"]["background-color"], "#000000");
  EXPECT_EQ(h.redraws, std::vector<std::string>{"home/lamp"});
  EXPECT_EQ(h.refreshUiCount, 1);

  // The refreshUi flag off: the caller redraws.
  h.run(Json::array({Json{{"property", "color"}, {"value", "#00ff00"}, {"target", "lamp"}}}), h.element("btn"));
  EXPECT_EQ(h.element("lamp")["states"]["1"]["color"], "#00ff00");
  // Both counts are totals over the two runs; they stay at one although the document did change.
  EXPECT_EQ(h.redraws.size(), 1u);
  EXPECT_EQ(h.refreshUiCount, 1);
}

TEST_F(ActionRunnerTest, StyleEntryUsesTheFirstStateWithoutACurrentOneAndSkipsElementsWithoutStates) {
  // With no current_state on btn, the text goes into state 0, the first of its three.
  h.run(Json::array({entry("text", "Hello")}), h.element("btn"), true);
  EXPECT_EQ(h.element("btn")["states"]["0"]["text"], "Hello");
  h.run(Json::array({Json{{"property", "text"}, {"value", "x"}, {"target", "plain"}}}), h.element("btn"), true);
  EXPECT_FALSE(h.element("plain").contains("states"));
  // The write to plain found no states, so it made none and asked for no redraw, even with the
  // refresh turned on.
  EXPECT_EQ(h.redraws, std::vector<std::string>{"home/btn"});
}

TEST_F(ActionRunnerTest, EntriesWithoutPropertyOrValueDoNothing) {
  // Three ways to be incomplete: no property, no value, and a value of null, which counts as none.
  h.run(Json::array({Json{{"value", "1"}}, Json{{"property", "State"}}, Json{{"property", "State"}, {"value", nullptr}}}),
        h.element("btn"), true);
  EXPECT_EQ(h.state("btn"), "");
  EXPECT_TRUE(h.redraws.empty());
  // Skipping every entry still brings the run to its normal end, so the refresh comes once.
  EXPECT_EQ(h.refreshUiCount, 1);
}

TEST_F(ActionRunnerTest, AListWithANonObjectDoesNothingAtAll) {
  // The 5 stands after a good entry, and yet that entry has no effect: the list is checked as a
  // whole before its first step. No refresh follows either, unlike a run whose entries are merely
  // skipped.
  h.run(Json::array({entry("State", "1"), 5}), h.element("btn"), true);
  EXPECT_EQ(h.state("btn"), "");
  EXPECT_EQ(h.refreshUiCount, 0);
  EXPECT_EQ(h.runner->activeRunCount(), 0u);
}

TEST_F(ActionRunnerTest, TheDocumentsEntriesKeepOnlyTheClearedFlags) {
  // The first condition gives no kind and no operator, which read as "if" and "==". As btn has no
  // current state, State reads 0, the condition holds and its child sets state 1.
  Json list = Json::array(
      {Json{{"type", "CONDITION"}, {"cond_property", "State"}, {"cond_value", "0"},
            {"children", Json::array({entry("State", "1"), Json{{"type", "CONDITION"}, {"children", Json::array()}}})}},
       Json{{"type", "CONDITION"}, {"cond_type", "else"}}});
  h.runner->clearActionFlags(&list);
  const Json before = list;
  // The entries came without flags, so clearing also creates them, in nested children as well.
  EXPECT_EQ(list[0]["children"][1]["_fired_this_press"], false);
  EXPECT_EQ(list[1]["_bypassed_this_press"], false);
  h.run(list, h.element("btn"));
  EXPECT_EQ(h.state("btn"), "1");
  // Compared as text with the copy taken after clearing, so a mark that the run had left on the
  // list would show.
  EXPECT_EQ(h.lists.back()->dump(), before.dump());
}

TEST_F(ActionRunnerTest, EntriesMarkedAsFiredOrBypassedAreSkipped) {
  Json fired = entry("State", "1");
  fired["_fired_this_press"] = true;
  Json bypassed = entry("State", "2");
  bypassed["_bypassed_this_press"] = true;
  // Each entry carries just one of the two flags, so either one alone must be enough to skip it.
  h.run(Json::array({fired, bypassed}), h.element("btn"));
  EXPECT_EQ(h.state("btn"), "");
}

// ---------------------------------------------------------------- conditions

Json condition(const std::string& kind, const std::string& property, const std::string& op, const std::string& value,
               const std::string& marker) {
  // The child writes a style key named after the marker, so a branch that ran leaves a trace:
  // marker b puts the key b with the text "ran" into the element's current state.
  Json c = {{"type", "CONDITION"}, {"cond_type", kind}, {"cond_property", property}, {"operator", op},
            {"cond_value", value}, {"children", Json::array({entry(marker, "ran")})}};
  return c;
}

struct ConditionCase {
  const char* name;
  Json list;
  std::vector<std::string> ran;  // markers written, in style key order
};

class ConditionTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(ConditionTest, RunsTheBranchesThatHold) {
  RunnerHarness h(project());
  h.start("home");
  h.run(GetParam().list, h.element("btn"));
  std::vector<std::string> ran;
  // State 0 of btn starts empty and is the one written to, so its keys are exactly the markers of
  // what ran.
  for (const auto& [key, value] : h.element("btn")["states"]["0"].items()) ran.push_back(key);
  // The keys come in the order they were written: sorted, the case that expects a, x, c would read
  // a, c, x. The check therefore covers the order of the steps too.
  EXPECT_EQ(ran, GetParam().ran);
}

// Level is 5 on btn. In if_holds_drops_its_chain both 5 > 1 and 5 == 5 hold, but the first hit
// drops the rest of its chain. An ordinary entry ends a chain, so the else after x stands alone
// and runs although the if held. In the last case the list itself is sound and a runs; the 7 among
// the children then stops the run before b, and c is not reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConditionTest,
    ::testing::Values(
        ConditionCase{"if_fails_else_if_holds",
                      Json::array({condition("if", "Level", "==", "4", "a"), condition("else if", "Level", "==", "5", "b"),
                                   condition("else", "", "", "", "c")}),
                      {"b"}},
        ConditionCase{"if_holds_drops_its_chain",
                      Json::array({condition("if", "Level", ">", "1", "a"), condition("else if", "Level", "==", "5", "b"),
                                   condition("else", "", "", "", "c")}),
                      {"a"}},
        ConditionCase{"all_fail_else_holds",
                      Json::array({condition("if", "Level", "<", "1", "a"), condition("else if", "Level", "==", "9", "b"),
                                   condition("else", "", "", "", "c")}),
                      {"c"}},
        ConditionCase{"entry_between_breaks_the_chain",
                      Json::array({condition("if", "Level", "==", "5", "a"), entry("x", "ran"),
                                   condition("else", "", "", "", "c")}),
                      {"a", "x", "c"}},
        ConditionCase{"children_run_before_the_next_entries",
                      Json::array({condition("if", "State", "==", "0", "a"), entry("z", "ran")}),
                      {"a", "z"}},
        ConditionCase{"state_without_current_state_reads_0",
                      Json::array({condition("if", "State", "==", "0", "a")}), {"a"}},
        ConditionCase{"missing_kind_and_operator_read_if_and_equals",
                      Json::array({Json{{"type", "CONDITION"}, {"cond_property", "Level"}, {"cond_value", "5px"},
                                        {"children", Json::array({entry("a", "ran")})}},
                                   condition("else", "", "", "", "c")}),
                      {"a"}},
        ConditionCase{"style_key_of_the_current_state",
                      Json::array({condition("if", "marker", "==", "", "a")}), {"a"}},
        ConditionCase{"nested_conditions",
                      Json::array({Json{{"type", "CONDITION"}, {"cond_property", "Level"}, {"cond_value", "5"},
                                        {"children", Json::array({condition("if", "Level", "!=", "5", "a"),
                                                                  condition("else", "", "", "", "b")})}}}),
                      {"b"}},
        ConditionCase{"non_object_child_ends_the_run",
                      Json::array({entry("a", "ran"),
                                   Json{{"type", "CONDITION"}, {"children", Json::array({entry("b", "ran"), 7})}},
                                   entry("c", "ran")}),
                      {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompareCase {
  const char* left;
  const char* op;
  const char* right;
  bool holds;
};

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTest, ComparesNumbersElseTexts) {
  const auto& c = GetParam();
  // The operator is the last argument, after both values, whereas a case has it in the middle.
  EXPECT_EQ(ActionRunner::compareValues(c.left, c.right, c.op), c.holds) << c.left << " " << c.op << " " << c.right;
}

// 5 and 5.0 are the same number, so "!=" fails for them even though the texts differ. An empty
// text is not read as zero: it equals another empty text but not "0".
INSTANTIATE_TEST_SUITE_P(Cases, CompareTest,
                         ::testing::Values(CompareCase{"10", ">", "9", true},      // numbers, not texts
                                           CompareCase{"10px", "==", "10", true},  // px removed
                                           CompareCase{"12px", "==", " 12 ", true},
                                           CompareCase{"abc", ">=", "abc", false},  // texts never >= or <=
                                           CompareCase{"abc", "<=", "abc", false},
                                           CompareCase{"10", "=>", "9", false},  // unknown operator
                                           CompareCase{"9", "<", "10", true}, CompareCase{"b", ">", "a", true},
                                           CompareCase{"a", "<", "b", true}, CompareCase{"abc", "==", "abc", true},
                                           CompareCase{"abc", "!=", "abd", true}, CompareCase{"5", "!=", "5.0", false},
                                           CompareCase{"5", ">=", "5", true}, CompareCase{"4", "<=", "5", true},
                                           CompareCase{"", "==", "", true}, CompareCase{"", "==", "0", false}));

TEST(ReadPropertyTest, StateAttributeThenStyleOfTheCurrentState) {
  // Value is a number here and is read back as the text 7. Mode is an attribute and also a style
  // of state 0, which is not the current state.
  Json element = Json::parse(R"({"current_state": "1", "attributes": {"Value": 7, "Mode": "on"},
      "states": {"0": {"Mode": "style0", "color": "#000"}, "1": {"color": "#111"}}})");
  EXPECT_EQ(ActionRunner::readProperty(element, "State"), "1");
  EXPECT_EQ(ActionRunner::readProperty(element, "Value"), "7");
  EXPECT_EQ(ActionRunner::readProperty(element, "Mode"), "on");
  // No attribute has this name, so the style of state 1, the current one, is read.
  EXPECT_EQ(ActionRunner::readProperty(element, "color"), "#111");
  EXPECT_EQ(ActionRunner::readProperty(element, "missing"), "");
  // Without a current state, State reads 0 and styles come from state 0, so color changes from
  // #111 to #000.
  element.erase("current_state");
  EXPECT_EQ(ActionRunner::readProperty(element, "State"), "0");
  EXPECT_EQ(ActionRunner::readProperty(element, "color"), "#000");
}

// ---------------------------------------------------------------- local feedback and flags

TEST_F(ActionRunnerTest, LocalFeedbackStateShowsAtOnceWhenTheStateExists) {
  TaskScope scope;
  scope.spawn(h.runner->applyLocalFeedbackState(&h.element("btn"), "1"));
  EXPECT_EQ(h.state("btn"), "1");  // before the main loop turns
  EXPECT_EQ(h.redraws, std::vector<std::string>{"home/btn"});
  EXPECT_EQ(h.refreshUiCount, 1);

  // The states of btn are 0 to 2, so 7 is refused and the refresh count stays. A State entry is
  // less strict and takes a state the element does not have.
  scope.spawn(h.runner->applyLocalFeedbackState(&h.element("btn"), "7"));
  EXPECT_EQ(h.state("btn"), "1");
  EXPECT_EQ(h.refreshUiCount, 1);
  // Type Feedback is "Local" on btn; lamp has no attributes at all and counts as local too.
  EXPECT_TRUE(h.runner->usesLocalPressReleaseFeedback(h.element("btn")));
  EXPECT_TRUE(h.runner->usesLocalPressReleaseFeedback(h.element("lamp")));
}

TEST_F(ActionRunnerTest, ClearActionFlagsReachesNestedChildren) {
  Json list = Json::array({Json{{"type", "CONDITION"}, {"_fired_this_press", true},
                                {"children", Json::array({Json{{"_bypassed_this_press", true},
                                                               {"children", Json::array({Json::object(), 3})}}})}},
                           "text"});
  h.runner->clearActionFlags(&list);
  EXPECT_EQ(list[0]["_fired_this_press"], false);
  EXPECT_EQ(list[0]["children"][0]["_bypassed_this_press"], false);
  // This object had no flag and gets one. The number beside it and the text at the top level are
  // no objects and are passed over.
  EXPECT_EQ(list[0]["children"][0]["children"][0]["_fired_this_press"], false);
  EXPECT_EQ(list[1], "text");
  // A null list must be accepted.
  h.runner->clearActionFlags(nullptr);
}

// ---------------------------------------------------------------- lifetime

TEST(ActionRunnerLifetimeTest, DestroyingTheRunnerDuringADelayEndsTheRunAtItsWait) {
  RunnerHarness h(project());
  h.start("home");
  Json list = Json::array({entry("DELAY", "150"), entry("State", "1")});
  // This scope owns the outer coroutine and the runner owns the run itself, so one can end without
  // the other.
  TaskScope callers;
  bool resumed = false;
  auto body = [](ActionRunner& runner, Json* list, Json* element, bool& resumed) -> Task<void> {
    auto run = runner.runActions(list, element, true);
    co_await std::move(run);
    resumed = true;
  };
  callers.spawn(body(*h.runner, &list, &h.element("btn"), resumed));
  ASSERT_EQ(h.runner->activeRunCount(), 1u);
  h.runner.reset();
  // Well past the delay of 150 ms: a timer left behind would fire within this time and set the
  // state.
  runFor(400);
  // The run is gone with its timer; its caller is left to its own scope.
  EXPECT_FALSE(resumed);
  EXPECT_EQ(h.state("btn"), "");
  EXPECT_EQ(h.refreshUiCount, 0);
  // The run that would resume the caller is gone, so the caller stays suspended and counts as
  // active until its scope is destroyed.
  EXPECT_EQ(callers.activeCount(), 1u);
}

TEST(ActionRunnerLifetimeTest, DestroyingTheRunnerDuringANavigationWaitIsClean) {
  RunnerHarness h(project());
  h.start("home");
  // Makes the page change itself take time, so the runner is destroyed while the run waits inside
  // SHOW rather than in a DELAY.
  h.navigationDelayMs = 100;
  Json list = Json::array({entry("SHOW", "Main"), entry("State", "1")});
  TaskScope callers;
  callers.spawn(h.runner->runActions(&list, &h.element("btn"), true));
  h.runner.reset();
  runFor(250);
  // The load was recorded when the navigation began, before the reset; the State entry behind it
  // did not run, though its turn would have come after 100 ms.
  EXPECT_EQ(h.calls, std::vector<std::string>{"load main push"});
  EXPECT_EQ(h.state("btn"), "");
}

TEST(ActionRunnerLifetimeTest, ACallerThatGoesAwayLeavesTheRunToFinish) {
  RunnerHarness h(project());
  h.start("home");
  Json list = Json::array({entry("DELAY", "50"), entry("State", "1")});
  {
    // The block ends while the run is in its delay of 50 ms. That destroys the caller's task, but
    // the run belongs to the runner and goes on.
    TaskScope callers;
    callers.spawn(h.runner->runActions(&list, &h.element("btn"), true));
  }
  // Watches the document, since the caller that could have set a flag no longer exists.
  ASSERT_TRUE(runUntil([&] { return h.state("btn") == "1"; }, 3000));
  // Already zero when the new state is seen, so the run does not wait again after its last entry.
  EXPECT_EQ(h.runner->activeRunCount(), 0u);
}

}  // namespace
