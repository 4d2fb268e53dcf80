/*
 * Exercises what a runner does with values from the control link. A JSON message goes in through
 * the harness or acceptWsMessage, is matched by LinkID to elements of the visible pages and to
 * pages, and is kept in a bounded cache for later replay. The tests read back states, navigation
 * calls, refresh counts and log lines. They build a small document first, usually make a page
 * current with start, and then send messages; the tests at the end use a real socket and a
 * simulated peer.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emulator/live/link_id_feedback.h"
#include "emulator/live/vesk_web_socket.h"
#include "support/control_sim.h"
#include "support/main_loop.h"
#include "support/runner_harness.h"
#include "support/scoped_env.h"
#include "support/stderr_log.h"

using qen::Json;
using qen::LinkIdFeedback;
using qen::testing::RunnerHarness;

namespace {

// The two empty states give a value of "0" or "1" something to switch to. The default feedback
// makes the button follow its LinkID; "Local" gives a button with the same LinkID that is expected
// to stay untouched.
Json button(const std::string& id, const std::string& linkId, const std::string& feedback = "LinkID") {
  return Json{{"id", id},
              {"type", "button"},
              {"states", {{"0", Json::object()}, {"1", Json::object()}}},
              {"attributes", {{"Type Feedback", feedback}, {"LinkID", linkId}}}};
}

Json pageOf(const std::string& id, const std::string& name, Json elements, const std::string& linkId = "") {
  Json page = {{"id", id}, {"name", name}, {"elements", std::move(elements)}};
  // The key is left out when there is no LinkID, so an unbound page has no link_id at all rather
  // than an empty one.
  if (!linkId.empty()) page["link_id"] = linkId;
  return page;
}

Json message(Json body) {
  Json m = {{"protocol", "vesk_api_v1"}, {"action", "update"}};
  // The keys of the body are laid over the envelope, at the same level. This is the single form,
  // where link_id and value stand beside protocol and action; a body key of the same name would
  // replace the envelope's.
  for (auto& [key, value] : body.items()) m[key] = value;
  return m;
}

Json batch(Json updates) { return message(Json{{"updates", std::move(updates)}}); }

// Returns the matching lines whole and in order, so comparing the result checks the wording, the
// number and the sequence of log lines at once.
std::vector<std::string> linesWith(const std::string& captured, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------- messages

TEST(LinkIdFeedbackTest, ABatchedValueSwitchesLinkIdFeedbackElementsOnly) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("btn", "12"),
                                                                                   button("local", "12", "Local")}))})}});
  h.start("home");
  qen::testing::captureStderr();
  // The LinkID is the number 12 here and the string "12" in the document; the two must match.
  h.apply(batch(Json::array({Json{{"LinkID", 12}, {"Value", "1"}}})));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(h.state("btn"), "1");
  EXPECT_EQ(h.value("btn"), "1");
  // An empty state means that the element was never switched. This button has the same LinkID and
  // is on the same page, so its feedback type alone keeps it out.
  EXPECT_EQ(h.state("local"), "");
  EXPECT_EQ(h.redraws, std::vector<std::string>{"home/btn"});
  EXPECT_EQ(h.refreshUiCount, 2);  // the element's run, then the message
  EXPECT_EQ(linesWith(log, "[WS] Applying update"),
            std::vector<std::string>{"[WS] Applying update LinkID=12 element=btn page=home"});
}

struct FormCase {
  const char* name;
  Json message;
  const char* state;
  // Tells how far a message got: 0 when it was refused for its protocol, 1 when it was accepted
  // but reached no element, 2 when one element's run refreshed as well.
  int refreshUi;
};

class MessageFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(MessageFormTest, AppliesTheFormsOfTheProtocol) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("btn", "12")}))})}});
  h.start("home");
  h.apply(GetParam().message);
  EXPECT_EQ(h.state("btn"), GetParam().state);
  EXPECT_EQ(h.refreshUiCount, GetParam().refreshUi);
}

// The cases fix which key wins. A link_id that is present hides LinkID even when it is empty,
// while null counts as absent. An updates key likewise shuts out the single form, even as an empty
// list or as something that is no list. Spaces around a LinkID are ignored, so " 12 " finds the
// button bound to "12".
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFormTest,
    ::testing::Values(
        FormCase{"single_form", message(Json{{"link_id", 12}, {"value", "1"}}), "1", 2},
        FormCase{"single_form_LinkID", message(Json{{"LinkID", " 12 "}, {"Value", "1"}}), "1", 2},
        FormCase{"empty_link_id_hides_LinkID", message(Json{{"link_id", ""}, {"LinkID", "12"}, {"value", "1"}}), "",
                 1},
        FormCase{"null_link_id_reads_as_absent", message(Json{{"link_id", nullptr}, {"LinkID", "12"}, {"value", "1"}}),
                 "1", 2},
        FormCase{"no_protocol", Json{{"link_id", "12"}, {"value", "1"}}, "", 0},
        FormCase{"other_protocol", Json{{"protocol", "v2"}, {"link_id", "12"}, {"value", "1"}}, "", 0},
        FormCase{"updates_not_a_list", message(Json{{"updates", Json::object()}, {"link_id", "12"}, {"value", "1"}}), "",
                 1},
        FormCase{"updates_skip_non_objects",
                 batch(Json::array({5, "x", Json{{"link_id", "12"}, {"value", "1"}}})), "1", 2},
        FormCase{"empty_updates_win_over_single_form",
                 message(Json{{"updates", Json::array()}, {"link_id", "12"}, {"value", "1"}}), "", 1},
        FormCase{"update_without_link_id", batch(Json::array({Json{{"Value", "1"}}})), "", 1},
        FormCase{"other_link_id", batch(Json::array({Json{{"LinkID", "13"}, {"Value", "1"}}})), "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refresh after control-link values tells the canvas which elements
// alone changed, so that it can build only their nodes again; refreshes
// after anything else say nothing (anything may have changed).
TEST(LinkIdFeedbackTest, RefreshesAfterValuesNameTheElementsTheyChanged) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home",
                                                     Json::array({button("a", "12"), button("b", "13"),
                                                                  button("local", "12", "Local")}))})}});
  h.start("home");
  std::vector<std::vector<std::string>> told;  // per refresh; "-" when nothing was said
  // The list is read inside the hook, since it describes the refresh in progress. Ids are copied
  // out, so the comparison later does not depend on the element pointers.
  h.onRefreshUi = [&] {
    // Null and empty differ: null means that anything may have changed, an empty list that no
    // element did.
    const auto* changed = h.runner->elementsAloneChanged();
    if (!changed) {
      told.push_back({"-"});
      return;
    }
    std::vector<std::string> ids;
    for (const Json* element : *changed) ids.push_back(qen::doc::text(qen::doc::member(*element, "id")));
    told.push_back(ids);
  };
  h.apply(batch(Json::array({Json{{"LinkID", 12}, {"Value", "1"}}, Json{{"LinkID", 13}, {"Value", "1"}}})));
  // Three refreshes for two updates: one after the run of a, one after the run of b, and one for
  // the whole message, which names both.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"a", "b"}}));
  EXPECT_EQ(h.state("a"), "1");
  EXPECT_EQ(h.state("b"), "1");

  told.clear();
  h.apply(message(Json{{"link_id", "99"}, {"value", "1"}}));  // bound to nothing
  // The message still refreshes once, with an empty list, because no element is bound to 99.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{}}));

  told.clear();
  // This run starts from an element and not from a control-link value. Although it changes a
  // alone, its refresh must make no promise about the other elements.
  h.run(Json::array({Json{{"property", "State"}, {"value", "0"}, {"target", "a"}}}), h.element("local"), true);
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"-"}}));
  EXPECT_EQ(h.runner->elementsAloneChanged(), nullptr);
}

TEST(LinkIdFeedbackTest, NormalizedUpdatesAreCopies) {
  Json m = batch(Json::array({Json{{"LinkID", "1"}}, Json{{"LinkID", "2"}}}));
  auto updates = LinkIdFeedback::normalizeWsUpdates(m);
  ASSERT_EQ(updates.size(), 2u);
  // Writing to the result must not reach the message, or a caller that edits an update would alter
  // what others read from m.
  updates[0]["LinkID"] = "changed";
  EXPECT_EQ(m["updates"][0]["LinkID"], "1");
}

TEST(LinkIdFeedbackTest, FurtherKeysOfAnUpdateApplyAsProperties) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("btn", "12")}))})}});
  h.start("home");
  // The id is added on purpose: taken as a property, it would overwrite an identifier. It must be
  // dropped like the keys of the envelope.
  h.apply(message(Json{{"link_id", "12"}, {"value", "1"}, {"background-color", "#123456"}, {"id", "ignored"}}));
  EXPECT_EQ(h.state("btn"), "1");
  // The colour ends up in the properties of state 1, the state that the same update switched the
  // button to.
  const Json& state1 = h.element("btn")["states"]["1"];
  EXPECT_EQ(state1["background-color"], "#123456");
  // The envelope of the single form is no element property.
  EXPECT_FALSE(state1.contains("protocol"));
  EXPECT_FALSE(state1.contains("action"));
  EXPECT_FALSE(state1.contains("id"));
}

// ---------------------------------------------------------------- pages bound to a LinkID

struct PageLinkCase {
  const char* name;
  bool subpage;
  Json value;
  // Navigation expected from the harness's record, in order; an empty list means that the value
  // must move no page.
  std::vector<std::string> calls;
};

class PageLinkIdTest : public ::testing::TestWithParam<PageLinkCase> {};

TEST_P(PageLinkIdTest, ShowsAndHidesPagesBoundToTheLinkId) {
  // The two kinds of page differ here only in the "SubPage" prefix of the name. It decides whether
  // a value of 1 shows the page over the current one or loads it as the current one.
  Json bound = pageOf("forty", GetParam().subpage ? "SubPage Forty" : "Forty", Json::array(), "40");
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array()), bound})}});
  h.start("home");
  h.apply(batch(Json::array({Json{{"LinkID", "40"}, {"Value", GetParam().value}}})));
  // The condition is never true, so the loop runs for the whole timeout. That lets navigation that
  // is not immediate happen, and gives an unwanted call in the empty cases time to show up.
  qen::testing::runUntil([] { return false; }, 20);
  EXPECT_EQ(h.calls, GetParam().calls);
}

// Only 1 and 0 act, as text or number and with spaces trimmed; other values leave the pages alone.
// A 0 closes a subpage but does nothing to a full page, which has no page to give way to.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageLinkIdTest,
    ::testing::Values(PageLinkCase{"subpage_opens_on_1", true, "1", {"show forty"}},
                      PageLinkCase{"subpage_closes_on_0", true, "0", {"hide forty"}},
                      PageLinkCase{"full_page_becomes_current_on_1", false, "1", {"load forty push"}},
                      PageLinkCase{"full_page_stays_on_0", false, "0", {}},
                      PageLinkCase{"trimmed_value", true, " 1 ", {"show forty"}},
                      PageLinkCase{"numeric_value", true, 1, {"show forty"}},
                      PageLinkCase{"other_value", true, "2", {}},
                      PageLinkCase{"empty_value", true, " ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkIdFeedbackTest, APageAndAVisibleButtonBoundToOneLinkIdBothFollow) {
  Json doc = {{"pages", Json::array({pageOf("home", "Home", Json::array({button("btn", "40")})),
                                     pageOf("", "SubPage Forty", Json::array(), "40")})}};
  RunnerHarness withButton(doc);
  withButton.start("home");
  withButton.apply(batch(Json::array({Json{{"LinkID", "40"}, {"Value", "1"}}})));
  // The page has an empty id, so it is recorded under its name.
  EXPECT_EQ(withButton.calls, std::vector<std::string>{"show SubPage Forty"});
  EXPECT_EQ(withButton.state("btn"), "1");

  // The same button with local feedback does not count: only the page changes.
  doc["pages"][0]["elements"][0]["attributes"]["Type Feedback"] = "Local";
  RunnerHarness pageOnly(doc);
  pageOnly.start("home");
  qen::testing::captureStderr();
  pageOnly.apply(batch(Json::array({Json{{"LinkID", "40"}, {"Value", "1"}}})));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(pageOnly.calls, std::vector<std::string>{"show SubPage Forty"});
  EXPECT_EQ(pageOnly.state("btn"), "");
  // The log line belongs to elements, so a value that moves only a page writes none.
  EXPECT_TRUE(linesWith(log, "Applying update").empty());
}

// ---------------------------------------------------------------- elements bound to a LinkID

TEST(LinkIdFeedbackTest, SameIdOnTwoVisiblePagesBothReceiveADoubleDrawingOnce) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("btn", "7")})),
                                              pageOf("suba", "SubPage A", Json::array({button("btn", "7")}))})}});
  h.start("home");
  // Makes the subpage visible without any navigation: values go to the current page and to the
  // pages listed here.
  h.runner->openSubpageIds.push_back("suba");
  h.draw(h.page("suba"));
  h.draw(h.page("home"));  // drawn again: the registry keeps one entry
  qen::testing::captureStderr();
  h.apply(batch(Json::array({Json{{"LinkID", "7"}, {"Value", "1"}}})));
  std::string log = qen::testing::capturedStderr();
  // Read through the pages, because both buttons have the id btn and a lookup by id alone could
  // not tell them apart.
  EXPECT_EQ(h.page("home")["elements"][0]["current_state"], "1");
  EXPECT_EQ(h.page("suba")["elements"][0]["current_state"], "1");
  // Two lines, not three: drawing home a second time must not make its button receive the value
  // twice. The page in each line tells the equal ids apart.
  EXPECT_EQ(linesWith(log, "Applying update"),
            (std::vector<std::string>{"[WS] Applying update LinkID=7 element=btn page=home",
                                      "[WS] Applying update LinkID=7 element=btn page=suba"}));
}

TEST(LinkIdFeedbackTest, HiddenPagesGetNothing) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array()),
                                              pageOf("suba", "SubPage A", Json::array({button("btn", "7")}))})}});
  h.start("home");
  // Drawing puts the button in the registry, but the page is neither current nor an open subpage.
  // Being registered is therefore not enough to receive a value; the page must be visible now.
  h.draw(h.page("suba"));  // drawn once, hidden since
  h.apply(batch(Json::array({Json{{"LinkID", "7"}, {"Value", "1"}}})));
  EXPECT_EQ(h.state("btn"), "");
}

TEST(LinkIdFeedbackTest, AVisiblePageNotYetDrawnIsSearchedInTheDocument) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array()),
                                              pageOf("other", "Other",
                                                     Json::array({Json{{"id", "group"},
                                                                       {"children", Json::array({button("deep", "8")})}}}))})}});
  h.start("home");
  h.runner->currentPageId = "other";  // the page changed; nothing drawn yet
  // With the registry empty, the button can be found only by walking the page in the document. It
  // sits inside a group, so the walk has to go down into children.
  h.registry.clear();
  h.apply(batch(Json::array({Json{{"LinkID", "8"}, {"Value", "1"}}})));
  EXPECT_EQ(h.state("deep"), "1");
  // An element found this way is marked with the page it came from, as there was no drawing to
  // tell the owner.
  EXPECT_EQ(h.element("deep")["_owner_page_id"], "other");
}

// ---------------------------------------------------------------- brightness

struct BrightnessCase {
  const char* value;
  // A negative number can serve as the mark because the hook gets a clamped percentage: even the
  // input "-3" arrives as 0.
  int percent;  // -1: the hook is not called
};

class BrightnessTest : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(BrightnessTest, LinkId30001SetsTheBrightnessClamped) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array())})}});
  h.start("home");
  std::vector<int> hook;
  // The hook is set before the message is applied, and each call is recorded, so a repeated call
  // would fail the comparison too.
  h.runner->setBrightnessHook([&](int percent) { hook.push_back(percent); });
  h.apply(batch(Json::array({Json{{"LinkID", "30001"}, {"Value", GetParam().value}}})));
  if (GetParam().percent < 0)
    EXPECT_TRUE(hook.empty());
  else
    EXPECT_EQ(hook, std::vector<int>{GetParam().percent});
}

// Whole numbers are trimmed and clamped to 0..100: "150" gives 100, " 55 " gives 55 and "-3" gives
// 0. Text that is no whole number, such as "5.5" or "dim", is not rounded or taken as 0; the hook
// is not called.
INSTANTIATE_TEST_SUITE_P(Cases, BrightnessTest,
                         ::testing::Values(BrightnessCase{"150", 100}, BrightnessCase{" 55 ", 55},
                                           BrightnessCase{"-3", 0}, BrightnessCase{"5.5", -1},
                                           BrightnessCase{"dim", -1}));

TEST(LinkIdFeedbackTest, ABrightnessValueIsKeptAndReplayed) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("lamp", "30001")}))})}});
  h.start("home");
  std::vector<int> hook;
  h.runner->setBrightnessHook([&](int percent) { hook.push_back(percent); });
  h.apply(batch(Json::array({Json{{"LinkID", "30001"}, {"Value", "150"}}})));
  ASSERT_NE(h.runner->cachedLinkIdUpdate("30001"), nullptr);
  // The LinkID of the brightness still works as an ordinary one. The lamp gets the value as sent,
  // 150, while the hook gets the clamped 100.
  EXPECT_EQ(h.value("lamp"), "150");
  qen::testing::runTask(h.runner->replayCachedLinkIdFeedback());
  // One call comes from the message and one from the replay. The cache holds the raw 150, so the
  // replay has to clamp again.
  EXPECT_EQ(hook, (std::vector<int>{100, 100}));
}

// ---------------------------------------------------------------- the value cache

TEST(LinkIdFeedbackTest, AKeptValueShowsOnTheNextPageBeforeAnyReply) {
  Json slider = {{"id", "s5"},
                 {"type", "slider"},
                 {"states", {{"0", Json::object()}, {"1", Json::object()}}},
                 {"attributes", {{"Type Feedback", "LinkID"}, {"LinkID", "5"}, {"Value", "0"}}}};
  RunnerHarness h(Json{{"pages", Json::array({pageOf("a", "A", Json::array()), pageOf("b", "B", Json::array({slider})),
                                              pageOf("", "SubPage Bound", Json::array(), "40")})}});
  h.start("a");
  h.apply(batch(Json::array({Json{{"LinkID", "5"}, {"Value", "7"}}})));
  h.apply(batch(Json::array({Json{{"LinkID", "40"}, {"Value", "0"}}})));
  // Page b is not visible yet, so the slider still has the value from the document; the 7 is only
  // in the cache.
  EXPECT_EQ(h.value("s5"), "0");
  // Forgets navigation caused by the messages, so that the last check sees just the page load and
  // whatever the replay might add.
  h.calls.clear();

  qen::testing::runTask(h.loadPage("B", true));
  // Counted after the page load, so that the refreshes of the load do not mix with those of the
  // replay.
  int refreshes = h.refreshUiCount;
  qen::testing::runTask(h.runner->replayCachedLinkIdFeedback());
  EXPECT_EQ(h.value("s5"), "7");
  EXPECT_EQ(h.refreshUiCount, refreshes + 2);  // the slider's run, then the replay
  // Kept page values change no pages.
  EXPECT_EQ(h.calls, std::vector<std::string>{"load B push"});
}

TEST(LinkIdFeedbackTest, ReplayFollowsTheOrderOfFirstStoring) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("x", "5"), button("y", "6")}))})}});
  h.start("home");
  // LinkID 5 is stored, then 6, then 5 again. The second 5 replaces the value in place, so the
  // cache holds two entries and 5 keeps its first position; moving it to the end would replay 6
  // before 5.
  h.apply(batch(Json::array({Json{{"LinkID", "5"}, {"Value", "0"}}, Json{{"LinkID", "6"}, {"Value", "0"}},
                             Json{{"LinkID", "5"}, {"Value", "1"}}})));
  EXPECT_EQ(h.runner->cachedLinkIdCount(), 2u);
  EXPECT_EQ((*h.runner->cachedLinkIdUpdate("5"))["Value"], "1");
  qen::testing::captureStderr();
  qen::testing::runTask(h.runner->replayCachedLinkIdFeedback());
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(linesWith(log, "Applying update"),
            (std::vector<std::string>{"[WS] Applying update LinkID=5 element=x page=home",
                                      "[WS] Applying update LinkID=6 element=y page=home"}));

  // An empty cache replays nothing and redraws nothing.
  h.runner->dispose();
  EXPECT_EQ(h.runner->cachedLinkIdCount(), 0u);
  int refreshes = h.refreshUiCount;
  qen::testing::runTask(h.runner->replayCachedLinkIdFeedback());
  EXPECT_EQ(h.refreshUiCount, refreshes);
}

TEST(LinkIdFeedbackTest, TheCacheKeepsAtMostItsLimitDroppingTheOldest) {
  g_setenv("QEN_R_LINK_ID_CACHE_LIMIT", "2", TRUE);
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array())})}});
  // Unset as soon as the harness exists, yet the limit holds below: it is read during
  // construction, so setting it later would have no effect on this runner.
  g_unsetenv("QEN_R_LINK_ID_CACHE_LIMIT");
  h.start("home");
  // With room for two: 1 and 2 fill the cache, the second 2 only replaces "b" by "c", and 3 then
  // pushes out 1, the oldest. Counting the repeated 2 as a new entry would drop too much.
  h.apply(batch(Json::array({Json{{"LinkID", "1"}, {"Value", "a"}}, Json{{"LinkID", "2"}, {"Value", "b"}},
                             Json{{"LinkID", "2"}, {"Value", "c"}}, Json{{"LinkID", "3"}, {"Value", "d"}}})));
  EXPECT_EQ(h.runner->cachedLinkIdCount(), 2u);
  EXPECT_EQ(h.runner->cachedLinkIdUpdate("1"), nullptr);
  EXPECT_EQ((*h.runner->cachedLinkIdUpdate("2"))["Value"], "c");
  EXPECT_NE(h.runner->cachedLinkIdUpdate("3"), nullptr);
}

TEST(LinkIdFeedbackTest, TheCacheIsBoundedInBytesAndKeepsValuesInUseLongest) {
  constexpr size_t mib = 1u << 20;
  // Set before the harness is built, so that the runner starts with this bound.
  qen::testing::ScopedEnv bytes("QEN_R_LINK_ID_CACHE_BYTES", std::to_string(4 * mib));
  // Bound to an element of a page not shown yet; "9" only to a local-feedback
  // element, which never takes values.
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("local", "9", "Local")})),
                                              pageOf("other", "Other", Json::array({button("lamp", "5")}))})}});
  h.start("home");
  const std::string big(mib, 'v');
  // The value is short, but the pad makes the entry about 1 MiB. It must be kept with all its
  // keys, so it weighs as much as each of the large values that follow.
  h.apply(batch(Json::array({Json{{"LinkID", "5"}, {"Value", "7"}, {"pad", big}}})));
  for (int i = 0; i < 40; ++i)
    h.apply(batch(Json::array({Json{{"LinkID", std::to_string(1000 + i)}, {"Value", big}}})));
  h.apply(batch(Json::array({Json{{"LinkID", "9"}, {"Value", big}}})));

  // A kept entry holds at least 1 MiB of text, so no more than four fit in 4 MiB.
  EXPECT_LE(h.runner->cachedLinkIdCount(), 4u);
  EXPECT_LE(h.runner->cachedLinkIdBytes(), 4 * mib);
  // The newest unused values stay while there is room; the value in use
  // outlived all the older ones.
  EXPECT_NE(h.runner->cachedLinkIdUpdate("9"), nullptr);
  // Both 5 and 1000 are old by now. 1000 is bound to nothing and goes; 5 is older still but bound
  // to the lamp, so unused entries are dropped before it.
  EXPECT_EQ(h.runner->cachedLinkIdUpdate("1000"), nullptr);
  ASSERT_NE(h.runner->cachedLinkIdUpdate("5"), nullptr);

  // Its page shown later still gets it.
  h.start("other");
  qen::testing::runTask(h.runner->replayCachedLinkIdFeedback());
  EXPECT_EQ(h.value("lamp"), "7");
}

TEST(LinkIdFeedbackTest, ValuesInUseGoOldestFirstWhenTheyAloneExceedTheBound) {
  constexpr size_t mib = 1u << 20;
  qen::testing::ScopedEnv bytes("QEN_R_LINK_ID_CACHE_BYTES", std::to_string(3 * mib));
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("a", "1"), button("b", "2"),
                                                                                   button("c", "3"), button("d", "4")}))})}});
  h.start("home");
  const std::string big(mib, 'v');
  // Each LinkID here is bound to a button, so being in use protects none against the others. Four
  // pads of 1 MiB do not fit in 3 MiB, and the first stored goes.
  for (const char* id : {"1", "2", "3", "4"}) h.apply(batch(Json::array({Json{{"LinkID", id}, {"pad", big}}})));
  EXPECT_EQ(h.runner->cachedLinkIdUpdate("1"), nullptr);
  EXPECT_NE(h.runner->cachedLinkIdUpdate("4"), nullptr);
  EXPECT_LE(h.runner->cachedLinkIdBytes(), 3 * mib);
  // A value larger than the whole bound is not kept, and neither is the
  // older value of its LinkID.
  h.apply(batch(Json::array({Json{{"LinkID", "4"}, {"pad", std::string(4 * mib, 'w')}}})));
  EXPECT_EQ(h.runner->cachedLinkIdUpdate("4"), nullptr);
}

// ---------------------------------------------------------------- LinkIDs of a page

Json collectProject() {
  // A scrolling element shows the rows of another page, named in "SubPage Show", so the LinkIDs of
  // that page belong to the page that holds it. Two elements name the same list, the second with
  // spaces and another case; its LinkID 4 must still come out once.
  Json scroll1 = {{"id", "scroll1"}, {"type", "scrolling"}, {"attributes", {{"SubPage Show", "SubPage List"}}}};
  Json scroll2 = {{"id", "scroll2"}, {"type", " Scrolling "}, {"attributes", {{"SubPage Show", " SubPage List "}}}};
  // Here the type stands only among the attributes, and must be found there as well.
  Json byAttribute = {{"id", "scroll3"}, {"attributes", {{"Type", "Scrolling"}, {"SubPage Show", "SubPage Loop"}}}};
  // Shows the very page it is on. Collecting has to notice a page already visited, or it would
  // never end.
  Json loop = {{"id", "loop"}, {"type", "scrolling"}, {"attributes", {{"SubPage Show", "SubPage Loop"}}}};
  return Json{{"pages",
               Json::array({pageOf("home", "Home",
                                   Json::array({button("b2", "2"), button("b3", "3"), button("b3again", " 3 "),
                                                button("local9", "9", "Local"), scroll1, scroll2,
                                                Json{{"id", "group"}, {"children", Json::array({button("b5", "5")})}}}),
                                   " 1 "),
                            pageOf("", "SubPage List", Json::array({button("row", "4")})),
                            pageOf("", "SubPage Loop", Json::array({button("l6", "6"), loop})),
                            pageOf("other", "Other", Json::array({button("o7", "7"), byAttribute}), "70")})}};
}

TEST(CollectLinkIdsTest, APageListsItsLinkIdsOnceInTheOrderFound) {
  RunnerHarness h(collectProject());
  // The page's own " 1 " comes first, trimmed, then 2 and 3 from the buttons. The second 3 is a
  // repeat and the local 9 takes no values, so both are left out. The scrolling elements add 4 and
  // the group adds 5.
  EXPECT_EQ(h.runner->collectLinkIdsForPage("home"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Found by name instead of id: 70 from the page, 7 from its button, 6 through the scrolling
  // element.
  EXPECT_EQ(h.runner->collectLinkIdsForPage("Other"), (std::vector<std::string>{"70", "7", "6"}));
  // "project_start" stands for the whole project: the pages are taken in document order. The list
  // page adds nothing new, the loop page adds 6, and the last page adds 70 and 7.
  EXPECT_EQ(h.runner->collectLinkIdsForPage("project_start"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "70", "7"}));
}

TEST(CollectLinkIdsTest, AnUnknownPageListsOnlyWhatIsDrawnOnTheVisiblePages) {
  RunnerHarness h(collectProject());
  h.start("other");
  // Without a page to walk, only drawn elements count: the 70 of the visible page and the 6 behind
  // its scrolling element are absent.
  EXPECT_EQ(h.runner->collectLinkIdsForPage("nowhere"), (std::vector<std::string>{"7"}));
  h.runner->openSubpageIds.push_back("SubPage List");
  // The page has no id, so it is drawn under its name, the same key that was put in the open
  // subpages.
  h.draw(h.page("SubPage List"), "SubPage List");
  EXPECT_EQ(h.runner->collectLinkIdsForPage("nowhere"), (std::vector<std::string>{"7", "4"}));
}

TEST(CollectLinkIdsTest, RequestPageStatesSendsTheCollectedList) {
  RunnerHarness h(collectProject());
  h.start("home");
  h.runner->requestPageStatesForPage("project_start");
  h.runner->requestPageStatesForPage("home");
  // Exactly two: making the page current has sent no request of its own.
  ASSERT_EQ(h.link.requests.size(), 2u);
  EXPECT_EQ(h.link.requests[0].first, "project_start");
  EXPECT_EQ(h.link.requests[0].second, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "70", "7"}));
  EXPECT_EQ(h.link.requests[1].first, "home");
  EXPECT_EQ(h.link.requests[1].second, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  RunnerHarness unlinked(collectProject(), false);
  unlinked.runner->requestPageStatesForPage("home");  // no link: nothing to do
  unlinked.runner->attachLink(&unlinked.link);
  unlinked.runner->requestPageStatesForPage("home");
  // The request made before the link was attached is dropped, not queued, so only the later one is
  // counted.
  EXPECT_EQ(unlinked.link.requests.size(), 1u);
}

// ---------------------------------------------------------------- runs of values

TEST(LinkIdFeedbackTest, MessagesInterleaveAtTheirWaits) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("slow", "12"),
                                                                                   button("fast", "13")}))})}});
  h.start("home");
  // Further keys of an update run as entries, waits included.
  h.runner->acceptWsMessage(message(Json{{"LinkID", "12"}, {"DELAY", "200"}, {"State", "1"}}));
  // Sent while the first message is still waiting. acceptWsMessage returns at a wait, so one slow
  // update does not hold up messages for other elements.
  h.runner->acceptWsMessage(message(Json{{"LinkID", "13"}, {"Value", "1"}}));
  EXPECT_EQ(h.state("fast"), "1");
  EXPECT_EQ(h.state("slow"), "");
  EXPECT_EQ(h.runner->activeRunCount(), 1u);
  // The wait needs the main loop to run. The timeout is far above the 200 of the delay, so a slow
  // machine does not fail the test.
  ASSERT_TRUE(qen::testing::runUntil([&] { return h.state("slow") == "1"; }, 3000));
  EXPECT_EQ(h.runner->activeRunCount(), 0u);
}

TEST(LinkIdFeedbackTest, ABatchAppliesAtOnceUpToItsFirstWaitThenInOrder) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("a", "11"), button("b", "12"),
                                                                                   button("c", "13")}))})}});
  h.start("home");
  // Ordinary values: applied before the call returns, without a run.
  h.runner->acceptWsMessage(Json{{"protocol", "vesk_api_v1"},
                                 {"updates", Json::array({Json{{"LinkID", "11"}, {"State", "1"}},
                                                          Json{{"LinkID", "12"}, {"State", "1"}}})}});
  EXPECT_EQ(h.state("a"), "1");
  EXPECT_EQ(h.state("b"), "1");
  EXPECT_EQ(h.runner->activeRunCount(), 0u);

  // One update that waits: those before it apply now, it and those after
  // it in turn once the wait is over.
  h.runner->acceptWsMessage(Json{{"protocol", "vesk_api_v1"},
                                 {"updates", Json::array({Json{{"LinkID", "11"}, {"State", "2"}},
                                                          Json{{"LinkID", "12"}, {"DELAY", "100"}, {"State", "2"}},
                                                          Json{{"LinkID", "13"}, {"State", "2"}}})}});
  EXPECT_EQ(h.state("a"), "2");
  // The update of b waits before its State, so b still shows 1 from the first message. The update
  // of c has no delay of its own but comes after b's, so it has to wait too.
  EXPECT_EQ(h.state("b"), "1");
  EXPECT_EQ(h.state("c"), "");
  EXPECT_EQ(h.runner->activeRunCount(), 1u);
  // Waiting for c is enough: it is applied after b, so b must have its new state by then.
  ASSERT_TRUE(qen::testing::runUntil([&] { return h.state("c") == "2"; }, 3000));
  EXPECT_EQ(h.state("b"), "2");
  EXPECT_EQ(h.runner->activeRunCount(), 0u);
}

TEST(LinkIdFeedbackTest, AMessageWaitingWhenTheRunnerGoesIsDestroyedAtItsWait) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("slow", "12")}))})}});
  h.start("home");
  h.runner->acceptWsMessage(message(Json{{"LinkID", "12"}, {"DELAY", "100"}, {"State", "1"}}));
  int refreshes = h.refreshUiCount;
  // Only the runner goes; the harness keeps the document and the counter, which can still be read
  // afterwards.
  h.runner.reset();
  // Longer than the delay of 100, so a wait that had survived the runner would end within this
  // time and change the state.
  qen::testing::runFor(250);
  EXPECT_EQ(h.state("slow"), "");
  EXPECT_EQ(h.refreshUiCount, refreshes);
}

TEST(LinkIdFeedbackTest, AFailingTargetEndsTheMessage) {
  RunnerHarness h(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("a", "12"), button("b", "13")})),
                                              pageOf("main", "Main", Json::array())})}});
  h.start("home");
  // Makes the navigation of SHOW fail, in the middle of the first update.
  h.failNavigation = true;
  EXPECT_THROW(h.apply(batch(Json::array({Json{{"LinkID", "12"}, {"SHOW", "Main"}, {"Value", "1"}},
                                          Json{{"LinkID", "13"}, {"Value", "1"}}}))),
               std::runtime_error);
  // The error stops everything after it: the Value of the same update, the second update and the
  // refresh at the end of the message. The caller gets the exception.
  EXPECT_EQ(h.state("a"), "");
  EXPECT_EQ(h.state("b"), "");
  EXPECT_EQ(h.refreshUiCount, 0);
}

}  // namespace

// ---------------------------------------------------------------- waiting runs from the control link

namespace waiting_runs {

using qen::VeskWebSocket;
using qen::testing::ControlSim;
using qen::testing::runUntil;

// The runner takes what a real link receives from a real peer.
struct LinkedRunner {
  // The page is current and onMessage is set before connect, so the first message from the peer
  // already finds a runner that can apply it.
  explicit LinkedRunner(Json doc) : h(std::move(doc)) {
    h.start("home");
    VeskWebSocket::Options options;
    options.reconnectMs = 300;
    link = std::make_unique<VeskWebSocket>("127.0.0.1", sim.port(), options);
    link->onMessage = [this](const Json& m) {
      // Counted before the runner takes the message, so that refused ones count too: a test can
      // wait for 40 received although only 5 leave a run.
      ++received;
      h.runner->acceptWsMessage(m);
    };
    link->connect();
  }
  // The callback uses h and received, so the link has to end while both still exist. Left to the
  // order of the members, received would go before the link.
  ~LinkedRunner() { link.reset(); }
  void send(const std::string& text) { sim.command("raw " + text); }

  // Declared first, so that its port is known when the constructor connects, and the peer outlives
  // the link.
  ControlSim sim{{}};
  RunnerHarness h;
  std::unique_ptr<VeskWebSocket> link;
  int received = 0;
};

// The update has a delay and nothing else: its run changes no element and merely occupies a place
// while it waits. The arguments go into the JSON unescaped, so they must be plain digits.
std::string delayMessage(const std::string& linkId, const std::string& ms) {
  return R"({"protocol":"vesk_api_v1","updates":[{"LinkID":")" + linkId + R"(","DELAY":")" + ms + R"("}]})";
}

}  // namespace waiting_runs

TEST(LinkIdFeedbackTest, WaitingRunsFromTheLinkAreBoundedAndRefusalsLoggedOnce) {
  using namespace waiting_runs;
  // In place before the runner is constructed below, so that it starts with the lower limit.
  qen::testing::ScopedEnv limit("QEN_R_LINK_WAITING_RUNS_LIMIT", "5");
  qen::testing::StderrLog log;
  LinkedRunner r(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("b", "21")}))})}});
  // Nothing is sent until the link is open, so the wait for all 40 messages below can be met.
  ASSERT_TRUE(runUntil([&] { return r.link->state() == VeskWebSocket::State::open; }, 10000));

  // Waits longer than any test: each one would hold its timer for ever.
  for (int i = 0; i < 40; ++i) r.send(delayMessage("21", "4000000000"));
  ASSERT_TRUE(runUntil([&] { return r.received == 40; }, 10000));
  // The first five messages take the places and the other 35 are refused. The delays are too long
  // to end during the test, so the count cannot fall while it is checked.
  EXPECT_EQ(r.h.runner->waitingLinkRunCount(), 5u);
  EXPECT_EQ(r.h.runner->activeRunCount(), 5u);
  // One line for the first refusal; the 34 after it wait for the minute's line.
  EXPECT_EQ(linesWith(log.text(), "waiting runs of control-link values refused").size(), 1u);
  // Ordinary values still apply at once.
  r.send(R"({"protocol":"vesk_api_v1","updates":[{"LinkID":"21","Value":"1"}]})");
  // With all places taken, an update without a delay still gets through, because it is applied at
  // once and needs no place.
  ASSERT_TRUE(runUntil([&] { return r.h.state("b") == "1"; }, 10000));
}

TEST(LinkIdFeedbackTest, RunsThatFinishFreeTheirPlace) {
  using namespace waiting_runs;
  qen::testing::ScopedEnv limit("QEN_R_LINK_WAITING_RUNS_LIMIT", "3");
  LinkedRunner r(Json{{"pages", Json::array({pageOf("home", "Home", Json::array({button("b", "21")}))})}});
  ASSERT_TRUE(runUntil([&] { return r.link->state() == VeskWebSocket::State::open; }, 10000));

  // Exactly as many as the limit, so none is refused and all places are in use until the delays
  // end.
  for (int i = 0; i < 3; ++i) r.send(delayMessage("21", "30"));
  // The arrivals are awaited first: the count of waiting runs is also 0 before any message comes
  // in, and checking it alone could pass too early.
  ASSERT_TRUE(runUntil([&] { return r.received == 3; }, 10000));
  ASSERT_TRUE(runUntil([&] { return r.h.runner->waitingLinkRunCount() == 0; }, 10000));
  // The freed places take new runs: a delay, then the state it leads to.
  r.send(R"({"protocol":"vesk_api_v1","updates":[{"LinkID":"21","DELAY":"10","State":"1"}]})");
  ASSERT_TRUE(runUntil([&] { return r.h.state("b") == "1"; }, 10000));
  // The run has given its place back by the time its state shows.
  EXPECT_EQ(r.h.runner->waitingLinkRunCount(), 0u);
}
