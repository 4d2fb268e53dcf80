/*
 * Drives an ActionRunner over a document held by the harness, with the harness playing the part of
 * the canvas. The runner's callbacks come back here, where they change the runner's own page
 * fields and refill the registry from the document, so later actions meet the new page. A test
 * calls start first to set the current page, then run or apply, and afterwards reads the document
 * and the recorded calls, redraws and link traffic.
 */
#pragma once

// An action runner on a document, with the page navigation that the canvas
// would do (the four navigation fields, the registry filled as pages are
// drawn), a control link that records what is sent, and records of every
// callback.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/awaitables.h"
#include "core/document.h"
#include "core/task.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/control_link.h"
#include "emulator/scene/document_element_index.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/scene/page_refs.h"
#include "support/main_loop.h"

namespace qen::testing {

// Updates and requests go into separate lists, so the order within each is kept but not the order
// between the two.
class RecordingLink : public ControlLink {
 public:
  void sendUpdate(const std::string& linkId, const std::string& value) override { updates.emplace_back(linkId, value); }
  void requestPageStates(const std::string& pageId, const std::vector<std::string>& linkIds) override {
    requests.emplace_back(pageId, linkIds);
  }
  std::vector<std::pair<std::string, std::string>> updates;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
};

class RunnerHarness {
 public:
  explicit RunnerHarness(Json doc, bool withLink = true) : document(std::move(doc)) {
    // The callbacks capture this, so the harness must stay at one address; its declared destructor
    // and unique_ptr members rule out moving and copying.
    runner = std::make_unique<ActionRunner>(
        document, registry, withLink ? &link : nullptr, [this] {
          // Counted before the hook runs, so onRefreshUi sees a count that includes the current
          // call.
          ++refreshUiCount;
          if (onRefreshUi) onRefreshUi();
        },
        [this](std::string ref, bool push) { return loadPage(std::move(ref), push); },
        [this](std::string ref) { return showSubpage(std::move(ref)); },
        [this](std::string ref) { hideSubpage(std::move(ref)); });
  }
  ~RunnerHarness() { runner.reset(); }

  // Shows a page as the start page: current page, registry filled.
  void start(const std::string& ref) {
    // The ref must name a page of the document, as the result is dereferenced unchecked.
    Json* page = PageRefs::findPage(document, ref);
    runner->currentPageId = *PageRefs::canonicalId(*page);
    runner->openSubpageIds.clear();
    runner->scrollingSubpageIds.clear();
    registry.clear();
    draw(*page);
  }

  // Registers a page's elements as the canvas draws them.
  void draw(Json& page, const std::string& underId = "") {
    std::string pageId = underId.empty() ? doc::text(doc::member(page, "id")) : underId;
    DocumentElementIndex::walkElements(page, [&](Json& element) {
      std::string id = doc::text(doc::member(element, "id"));
      if (id.empty()) return;
      std::string label = pageId + "/" + id;
      // A redraw of element "7" on page "3" is recorded as "3/7". The element pointer leads into
      // document, so it holds only until the arrays around it are reshaped.
      registry.registerElement(pageId, id, [this, label] { redraws.push_back(label); }, &element);
    });
  }

  Json& element(const std::string& id) {
    for (Json& page : document["pages"]) {
      Json* found = nullptr;
      DocumentElementIndex::walkElements(page, [&](Json& e) {
        // The walk goes on after a match, so the test on found keeps the first one; an id used on
        // two pages yields the earlier page's element.
        if (!found && doc::text(doc::member(e, "id")) == id) found = &e;
      });
      if (found) return *found;
    }
    throw std::runtime_error("no element " + id);
  }
  Json& page(const std::string& ref) { return *PageRefs::findPage(document, ref); }

  std::string state(const std::string& id) { return doc::text(doc::member(element(id), "current_state")); }
  std::string value(const std::string& id) {
    return doc::text(doc::member(doc::member(element(id), "attributes"), "Value"));
  }

  // Runs a list on an element (or page) and waits for the run.
  void run(Json list, Json& on, bool refreshUi = false) {
    // The runner gets a raw pointer, so the list stays on the heap until the harness ends; growth
    // of the vector does not move it.
    lists.push_back(std::make_unique<Json>(std::move(list)));
    runTask(runner->runActions(lists.back().get(), &on, refreshUi));
  }
  void apply(Json message) { runTask(runner->applyWsUpdates(std::move(message))); }

  // Navigation as the canvas does it; waits `navigationDelayMs` first when set.
  Task<void> loadPage(std::string ref, bool push) {
    // Recorded before the delay and the failure, so a load that throws or finds no page still
    // appears in calls.
    calls.push_back("load " + ref + (push ? " push" : ""));
    if (navigationDelayMs > 0) co_await sleepMs(navigationDelayMs);
    if (failNavigation) throw std::runtime_error("navigation failed");
    // Looked up after the wait, so no page pointer is held while other code runs.
    Json* page = PageRefs::findPage(document, ref);
    if (!page) co_return;
    std::string id = *PageRefs::canonicalId(*page);
    std::string previous = runner->currentPageId;
    // A pushed load from "1" to "2" adds "1" to the history; reloading "1" from "1" adds nothing.
    if (push && !previous.empty() && previous != id) runner->pageHistory.push_back(previous);
    runner->currentPageId = id;
    runner->openSubpageIds.clear();
    runner->scrollingSubpageIds.clear();
    registry.clear();
    draw(*page);
  }
  Task<void> showSubpage(std::string ref) {
    calls.push_back("show " + ref);
    if (navigationDelayMs > 0) co_await sleepMs(navigationDelayMs);
    Json* page = PageRefs::findPage(document, ref);
    if (!page) co_return;
    std::string id = *PageRefs::canonicalId(*page);
    auto& open = runner->openSubpageIds;
    // A subpage already open is neither listed twice nor drawn again.
    if (std::find(open.begin(), open.end(), id) != open.end()) co_return;
    open.push_back(id);
    draw(*page);
  }
  void hideSubpage(std::string ref) {
    calls.push_back("hide " + ref);
    std::string id = PageRefs::resolve(document, ref).value_or(ref);
    // A ref that resolves to no page is used as the id itself, so it can still match an open
    // entry.
    auto& open = runner->openSubpageIds;
    auto it = std::find(open.begin(), open.end(), id);
    if (it == open.end()) return;
    open.erase(it);
    registry.purgePage(id);
  }

  Json document;
  EmulatorElementRegistry registry;
  RecordingLink link;
  std::vector<std::string> calls;
  std::vector<std::string> redraws;
  int refreshUiCount = 0;
  std::function<void()> onRefreshUi;  // called inside each refreshUi call
  unsigned navigationDelayMs = 0;
  bool failNavigation = false;
  std::vector<std::unique_ptr<Json>> lists;
  std::unique_ptr<ActionRunner> runner;
};

inline long long elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Runs the main loop for `ms` (for checks that something does not happen).
inline void runFor(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The clock ends the wait: runFor(50) stops after about 50 ms, and the 1050 ms limit is only a
  // backstop.
  runUntil([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

}  // namespace qen::testing
