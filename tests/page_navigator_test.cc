/*
 * Checks the order in which PageNavigator hides, draws and shows pages and sub-pages, and what it
 * does with history, failures and pages that show one another. NavigationHarness records the steps
 * as text lines such as "send A=hide" or "redraw A+S1", and only() picks out those of one kind. A
 * typical test builds a small JSON document, starts it, clears the log, makes a change and
 * compares the lines. The navigator's current page and shown sub-pages have counterparts in the
 * runner, so several tests check both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/navigation_harness.h"
#include "support/scoped_env.h"
#include "support/stderr_log.h"
#include "support/runner_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

using Lines = std::vector<std::string>;

// The entries of extra are placed beside "pages" at the top level of the document.
Json pages(std::vector<Json> list, Json extra = Json::object()) {
  Json doc = {{"pages", Json(std::move(list))}};
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return doc;
}

Json subpage(const std::string& id) { return loggingPage(id, {{"is_subpage", true}}); }

// Position of the first log line equal to `line` (the log's size when absent).
size_t at(const NavigationHarness& h, const std::string& line) {
  return static_cast<size_t>(std::find(h.log.begin(), h.log.end(), line) - h.log.begin());
}

Json showEntry(const std::string& ref) { return Json{{"property", "SHOW"}, {"value", ref}}; }

}  // namespace

TEST(PageNavigator, AChangeHidesTheOldPageBeforeDrawingAndShowsTheNewOneAfter) {
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B")}));
  h.start();
  EXPECT_EQ(h.navigator->currentPage(), "A");
  h.log.clear();
  h.load("B");
  // A missing line would get the log's size as its position, so the chain starts by proving that
  // the hide was sent. Each later check then shows that its left-hand line exists too, and the
  // send list below covers the last one.
  ASSERT_LT(at(h, "send A=hide"), h.log.size());
  EXPECT_LT(at(h, "send A=hide"), at(h, "preload B"));
  EXPECT_LT(at(h, "preload B"), at(h, "redraw B"));
  EXPECT_LT(at(h, "redraw B"), at(h, "states B"));
  EXPECT_LT(at(h, "states B"), at(h, "send B=show"));
  EXPECT_EQ(h.only("send"), (Lines{"send A=hide", "send B=show"}));
  // Only the page that was left enters the history, not the one now shown.
  EXPECT_EQ(h.runner->pageHistory, Lines{"A"});
  EXPECT_EQ(h.runner->currentPageId, "B");
}

TEST(PageNavigator, AChangeHidesTheShownSubpagesInOrderAndDrawsNone) {
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B"), subpage("S1"), subpage("S2")}));
  h.start();
  h.show("S1");
  h.show("S2");
  EXPECT_EQ(h.runner->openSubpageIds, (Lines{"S1", "S2"}));
  h.log.clear();
  h.load("B");
  // The page's own hide actions run first, then those of the sub-pages in the order they were
  // shown, and all of them before the new page's show actions.
  EXPECT_EQ(h.only("send"), (Lines{"send A=hide", "send S1=hide", "send S2=hide", "send B=show"}));
  EXPECT_TRUE(h.navigator->shownSubpages().empty());
  EXPECT_TRUE(h.runner->openSubpageIds.empty());
  // A redraw line lists the shown sub-pages after a plus sign. The first one names B alone, so no
  // picture combines the new page with an old sub-page.
  EXPECT_EQ(h.only("redraw").front(), "redraw B");
}

TEST(PageNavigator, ASubpageShowsOnceAndHidingOneNotShownDoesNothing) {
  NavigationHarness h(pages({loggingPage("A"), subpage("S1"), subpage("S2")}));
  h.start();
  h.log.clear();
  h.show("S1");
  // The second call finds S1 shown already and must not send its show actions again.
  h.show("S1");
  EXPECT_EQ(h.only("send"), Lines{"send S1=show"});
  EXPECT_LT(at(h, "redraw A+S1"), at(h, "states S1"));
  h.log.clear();
  h.hide("S2");
  EXPECT_TRUE(h.log.empty());
  h.show("S2");
  EXPECT_EQ(h.navigator->shownSubpages(), (Lines{"S1", "S2"})) << "a later sub-page is drawn above";
  h.log.clear();
  h.hide("S1");
  // The complete log of a hide: the actions run first, and the picture without S1 is drawn last.
  EXPECT_EQ(h.log, (Lines{"send S1=hide", "refresh", "purge S1", "redraw A+S2"}));
  EXPECT_EQ(h.runner->openSubpageIds, Lines{"S2"});
}

TEST(PageNavigator, TwoShowsOfOneSubpageSideBySideShowItOnce) {
  NavigationHarness h(pages({loggingPage("A"), subpage("S1")}));
  h.start();
  h.log.clear();
  TaskScope scope;
  scope.spawn(h.navigator->showSubpage("S1"));
  scope.spawn(h.navigator->showSubpage("S1"));
  // Both calls are made before the loop gets to run here, so checking only the finished list of
  // shown sub-pages would not be enough to stop the second.
  h.settle();
  EXPECT_EQ(h.navigator->shownSubpages(), Lines{"S1"});
  EXPECT_EQ(h.only("send"), Lines{"send S1=show"});
}

TEST(PageNavigator, GoingBackRetracesTheHistoryWithoutAddingToIt) {
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B"), loggingPage("C")}));
  h.start();
  h.run(Json::array({showEntry("B")}), "A");
  h.run(Json::array({showEntry("C")}), "B");
  EXPECT_EQ(h.runner->pageHistory, (Lines{"A", "B"}));
  // The history is A, B at this point. Each step back takes the newest entry and adds none, so it
  // shrinks to A and then to nothing.
  h.run(Json::array({showEntry("PREVIOUS_PAGE")}), "C");
  EXPECT_EQ(h.navigator->currentPage(), "B");
  h.run(Json::array({showEntry("PREVIOUS_PAGE")}), "B");
  EXPECT_EQ(h.navigator->currentPage(), "A");
  EXPECT_TRUE(h.runner->pageHistory.empty());
  h.log.clear();
  h.run(Json::array({showEntry("PREVIOUS_PAGE")}), "A");
  EXPECT_EQ(h.navigator->currentPage(), "A");
  EXPECT_TRUE(h.only("preload").empty()) << "nothing to go back to";
}

TEST(PageNavigator, LoadingTheCurrentPageAgainHidesItsSubpagesAndShowsItAgain) {
  NavigationHarness h(pages({loggingPage("A"), subpage("S1")}));
  h.start();
  h.show("S1");
  h.log.clear();
  h.load("A");
  // No "send A=hide" appears, because A is not left. For the same reason the history stays empty.
  EXPECT_EQ(h.only("send"), (Lines{"send S1=hide", "send A=show"}));
  EXPECT_TRUE(h.runner->pageHistory.empty());
  EXPECT_TRUE(h.navigator->shownSubpages().empty());
}

TEST(PageNavigator, APictureThatCannotBeDecodedKeepsThePreviousPage) {
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B"), subpage("S1")}));
  h.start();
  // Makes the harness fail on the pictures of these two, and the failure reaches whoever asked for
  // the change.
  h.undecodable = {"B", "S1"};
  h.log.clear();
  EXPECT_THROW(h.load("B"), std::runtime_error);
  EXPECT_EQ(h.navigator->currentPage(), "A");
  EXPECT_EQ(h.runner->currentPageId, "A");
  // The failure comes after the hide actions but before anything is switched, so A remains current
  // although its hide was sent, and that is not undone.
  EXPECT_EQ(h.only("send"), Lines{"send A=hide"}) << "the hide actions had run already";
  EXPECT_TRUE(h.only("redraw").empty());
  EXPECT_THROW(h.show("S1"), std::runtime_error);
  EXPECT_TRUE(h.navigator->shownSubpages().empty());
}

TEST(PageNavigator, ReferencesThatNameNoPageChangeNothing) {
  // The second page has no id, and looking up a reference has to cope with it.
  NavigationHarness h(pages({loggingPage("A"), Json{{"elements", Json::array()}}}));
  h.start();
  h.log.clear();
  h.load("nowhere");
  h.show("nowhere");
  h.hide("nowhere");
  EXPECT_TRUE(h.log.empty());
  EXPECT_EQ(h.navigator->currentPage(), "A");
}

TEST(PageNavigator, TheStartPageByIdThenNameElseTheFirst) {
  struct Case {
    Json startPage;
    std::string shown;
  } cases[] = {
      {"B", "B"}, {"Second", "B"}, {"nothing", "A"}, {Json(), "A"}, {2, "A"},
  };
  for (const auto& c : cases) {
    Json doc = pages({loggingPage("A"), loggingPage("B", {{"name", "Second"}})});
    // For the null case the key is left out entirely instead of being stored as null.
    if (!c.startPage.is_null()) doc["start_page"] = c.startPage;
    NavigationHarness h(doc);
    h.start();
    EXPECT_EQ(h.navigator->currentPage(), c.shown) << c.startPage.dump();
    EXPECT_EQ(h.navigator->startPage(), PageNavigator::StartPage::shown);
    EXPECT_EQ(h.only("send").back(), "send " + c.shown + "=show");
  }
}

TEST(PageNavigator, APageAskedForWhileTheStartPageLoadsStaysShown) {
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B")}));
  TaskScope scope;
  scope.spawn(h.navigator->loadPage("B", true));
  // Rendering the project would normally show A, the first page. B was asked for before, so A's
  // show actions never run and the start page still counts as shown.
  h.navigator->renderProject();
  h.settle();
  EXPECT_EQ(h.navigator->currentPage(), "B");
  EXPECT_EQ(h.navigator->startPage(), PageNavigator::StartPage::shown);
  EXPECT_EQ(h.only("send"), Lines{"send B=show"});
}

TEST(PageNavigator, KeptValuesShowBeforeThePageStatesAreAskedFor) {
  // An element with two states whose feedback follows link 5.
  Json lamp = {{"id", "lamp"},
               {"states", {{"0", Json::object()}, {"1", Json::object()}}},
               {"attributes", {{"Type Feedback", "LinkID"}, {"LinkID", "5"}}}};
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B", {{"elements", Json::array({lamp})}})}));
  h.start();
  // The value arrives while A is shown. It has to be kept and applied to the lamp when B loads.
  runTask(h.runner->applyWsUpdates(Json{{"protocol", "vesk_api_v1"}, {"link_id", "5"}, {"value", "1"}}));
  h.log.clear();
  h.load("B");
  EXPECT_EQ(h.document["pages"][1]["elements"][0]["current_state"], "1");
  // The lamp is in its kept state when B is drawn, before the request for link 5 goes out.
  EXPECT_LT(at(h, "redraw B"), at(h, "states B 5"));
}

TEST(PageNavigator, DestroyedWhileAChangeWaitsNothingRunsAgain) {
  Json slowHide = loggingPage("A");
  // Replaces the page's usual hide list: it waits 100, then sends "late".
  slowHide["action0"] = Json::array({Json{{"property", "DELAY"}, {"value", "100"}},
                                     Json{{"property", "Value"}, {"value", "late"}, {"link_id", "A"}}});
  NavigationHarness h(pages({slowHide, loggingPage("B")}));
  h.start();
  bool finished = false;
  TaskScope scope;
  // Captures nothing and receives all it uses as parameters, so the coroutine does not depend on
  // the lambda object. It sets done only if the change resumes it.
  auto waiter = [](PageNavigator& nav, bool& done) -> Task<void> {
    auto change = nav.loadPage("B", true);
    co_await std::move(change);
    done = true;
  };
  scope.spawn(waiter(*h.navigator, finished));
  // Stops 20 into the delay of 100, so the navigator is destroyed in the middle of the hide list.
  // The 200 further on covers the remaining 80.
  runFor(20);
  h.navigator.reset();
  h.log.clear();
  runFor(200);
  EXPECT_FALSE(finished) << "the waiter is left to its own owner";
  EXPECT_EQ(h.only("redraw"), Lines{});
  // The hide list belongs to the runner and ends on its own.
  EXPECT_EQ(h.only("send"), Lines{"send A=late"});
}

// ---------------------------------------------------------------- pages that show one another

namespace {

Json sendEntry(const std::string& linkId, const std::string& value) {
  return Json{{"property", "Value"}, {"value", value}, {"link_id", linkId}};
}
Json delayEntry(const std::string& ms) { return Json{{"property", "DELAY"}, {"value", ms}}; }

// A page whose show list sends "<id>=show", waits a moment and shows `next`.
Json slide(const std::string& id, const std::string& next) {
  // This action1 takes the place of the page's usual show list, so the "show" line has to be sent
  // from here.
  return loggingPage(id, {{"action1", Json::array({sendEntry(id, "show"), delayEntry("1"), showEntry(next)})}});
}

}  // namespace

// The two pages keep calling each other without end, so the test stops after 200 changes instead
// of waiting for quiet.
TEST(PageNavigator, ASlideshowOfPagesShowingOneAnotherHoldsOneRunAtATime) {
  NavigationHarness h(pages({slide("A", "B"), slide("B", "A")}));
  h.navigator->renderProject();
  size_t most = 0;
  auto changes = [&] {
    // Sampled each time the condition is checked. If every change waited for the one it led to,
    // this sum would grow with the number of changes.
    most = std::max(most, h.navigator->operationsUnderWay() + h.runner->activeRunCount());
    return h.only("page changed").size();
  };
  ASSERT_TRUE(runUntil([&] { return changes() >= 200; }, 30000));
  // The start page's change, and the one change or run under way now.
  EXPECT_LE(most, 3u);
  // Nothing of the order changed: each page is hidden, drawn, then shows the next.
  Lines sends = h.only("send");
  ASSERT_GE(sends.size(), 8u);
  EXPECT_EQ(Lines(sends.begin(), sends.begin() + 8),
            (Lines{"send A=show", "send A=hide", "send B=show", "send B=hide", "send A=show", "send A=hide",
                   "send B=show", "send B=hide"}));
  // The start page adds no history entry and each later change adds one, so the history is one
  // shorter than the list of changes.
  EXPECT_EQ(h.runner->pageHistory.size(), h.only("page changed").size() - 1);
}

TEST(PageNavigator, TheHistoryKeepsTheNewestPagesUpToItsLimit) {
  // Set before the harness is built, so the limit is in place from the first change.
  ScopedEnv limit("QEN_R_PAGE_HISTORY_LIMIT", "3");
  NavigationHarness h(pages({loggingPage("A"), loggingPage("B"), loggingPage("C"), loggingPage("D"),
                             loggingPage("E")}));
  h.start();
  for (const char* page : {"B", "C", "D", "E"}) h.load(page);
  // Leaving A, B, C and D makes four entries. With a limit of 3 the oldest, A, is dropped, and
  // going back still starts from D.
  EXPECT_EQ(h.runner->pageHistory, (Lines{"B", "C", "D"}));
  h.run(Json::array({showEntry("PREVIOUS_PAGE")}), "E");
  EXPECT_EQ(h.navigator->currentPage(), "D");
}

TEST(PageNavigator, ARunWaitingForAChangeResumesOnlyAfterTheShowActionsItLedTo) {
  // A's show list ends by showing B; B's show list sends. The press that
  // showed A sends after all of that, as it did when every run waited.
  Json a = loggingPage("A", {{"action1", Json::array({delayEntry("1"), showEntry("B")})}});
  NavigationHarness h(pages({loggingPage("Home"), a, loggingPage("B")}));
  h.start();
  h.log.clear();
  h.run(Json::array({showEntry("A"), sendEntry("X", "after")}), "Home");
  // There is no "send A=show" because A's show list was replaced. A is hidden again within its own
  // show actions, and X comes last although its entry directly follows the one that shows A.
  EXPECT_EQ(h.only("send"), (Lines{"send Home=hide", "send A=hide", "send B=show", "send X=after"}));
  EXPECT_EQ(h.navigator->currentPage(), "B");
}

TEST(PageNavigator, AFailedChangeAtTheEndOfShowActionsIsLoggedAndTheWaiterGoesOn) {
  Json a = loggingPage("A", {{"action1", Json::array({showEntry("B")})}});
  NavigationHarness h(pages({loggingPage("Home"), a, loggingPage("B")}));
  h.start();
  // Set after the start, so that only the change from A to B fails.
  h.undecodable.insert("B");
  h.log.clear();
  captureStderr();
  h.run(Json::array({showEntry("A"), sendEntry("X", "after")}), "Home");
  std::string log = capturedStderr();
  // The line names A, whose show list asked for the change, and carries the exception's text about
  // B.
  EXPECT_NE(log.find("[qen-r] show actions of page A: picture of B cannot be decoded"), std::string::npos) << log;
  // A's hide actions had run before B's picture failed, and B never shows. The failure ends in the
  // log and does not reach the first run, which goes on to send X.
  EXPECT_EQ(h.only("send"), (Lines{"send Home=hide", "send A=hide", "send X=after"}));
  EXPECT_EQ(h.navigator->currentPage(), "A");
}
