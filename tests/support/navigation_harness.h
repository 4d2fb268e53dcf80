#pragma once

// Page navigation between a real action runner and a surface that records
// what navigation asks of it: every redraw (with the page then current and
// the sub-pages shown) and every value the runner sends land in one log, in
// the order they happened.

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/awaitables.h"
#include "core/document.h"
#include "core/task.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/control_link.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/live/page_navigator.h"
#include "emulator/scene/page_refs.h"
#include "support/main_loop.h"

namespace qen::testing {

class NavigationHarness : private PageNavigator::Surface, private ControlLink {
 public:
  explicit NavigationHarness(Json doc) : document(std::move(doc)) {
    runner = std::make_unique<ActionRunner>(
        document, registry, static_cast<ControlLink*>(this), [this] { log.push_back("refresh"); },
        [this](std::string ref, bool push) { return navigator->loadPage(std::move(ref), push); },
        [this](std::string ref) { return navigator->showSubpage(std::move(ref)); },
        [this](std::string ref) { hiding.spawn(navigator->hideSubpage(std::move(ref)), "[test] hide: "); });
    navigator = std::make_unique<PageNavigator>(document, *runner, static_cast<PageNavigator::Surface&>(*this));
    // As the emulator screen wires them: a run's last page change takes its completion over.
    runner->setHandOffs(
        [this](const std::string& ref, bool push, std::shared_ptr<RunCompletion> completion) {
          navigator->continueWithPageChange(ref, push, std::move(completion));
          return true;
        },
        [this](const std::string& ref, std::shared_ptr<RunCompletion> completion) {
          navigator->continueWithSubpageShow(ref, std::move(completion));
          return true;
        });
    navigator->setPageChangedHandler([this] {
      log.push_back("page changed");
      registry.clear();
    });
    navigator->setSubpageHiddenHandler([this](const std::string& id) {
      log.push_back("purge " + id);
      registry.purgePage(id);
    });
  }
  ~NavigationHarness() {
    hiding.cancelAll();
    navigator.reset();
    runner.reset();
  }

  // Shows the start page and waits until its show actions have run.
  void start() {
    navigator->renderProject();
    settle();
  }
  // Runs the loop until no navigation, run or hide is under way.
  void settle() {
    runUntil([&] {
      return navigator->operationsUnderWay() == 0 && runner->activeRunCount() == 0 && hiding.activeCount() == 0;
    });
  }
  void load(const std::string& ref, bool push = true) { runTask(navigator->loadPage(ref, push)); }
  void show(const std::string& ref) { runTask(navigator->showSubpage(ref)); }
  void hide(const std::string& ref) { runTask(navigator->hideSubpage(ref)); }
  // Runs a list on a page, as a press would.
  void run(Json list, const std::string& onPage) {
    lists.push_back(std::make_unique<Json>(std::move(list)));
    runTask(runner->runActions(lists.back().get(), PageRefs::findPage(document, onPage), false));
    settle();
  }

  // Log entries that start with `prefix`.
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  Json document;
  EmulatorElementRegistry registry;
  std::unique_ptr<ActionRunner> runner;
  std::unique_ptr<PageNavigator> navigator;
  TaskScope hiding;
  std::vector<std::string> log;
  // Pages whose pictures cannot be decoded.
  std::set<std::string> undecodable;
  std::vector<std::unique_ptr<Json>> lists;

 private:
  // Surface
  void requestRedraw() override {
    std::string line = "redraw " + navigator->currentPage().value_or("-");
    for (const auto& sub : navigator->shownSubpages()) line += "+" + sub;
    log.push_back(line);
  }
  GtkWidget* frameWidget() const override { return nullptr; }
  Task<void> preloadPictures(const Json& page, bool) override {
    const std::string id = PageRefs::canonicalId(page).value_or("");
    log.push_back("preload " + id);
    co_await afterNextFrame(nullptr);  // decoding takes a turn of the loop
    if (undecodable.contains(id)) throw std::runtime_error("picture of " + id + " cannot be decoded");
  }
  // ControlLink
  void sendUpdate(const std::string& linkId, const std::string& value) override {
    log.push_back("send " + linkId + "=" + value);
  }
  void requestPageStates(const std::string& pageId, const std::vector<std::string>& linkIds) override {
    std::string line = "states " + pageId;
    for (const auto& id : linkIds) line += " " + id;
    log.push_back(line);
  }
};

// A page whose show list sends "<id>=show" and hide list "<id>=hide" to the
// link (as LinkIDs), plus any further keys.
inline Json loggingPage(const std::string& id, Json extra = Json::object()) {
  auto sends = [&](const std::string& what) {
    return Json::array({Json{{"property", "Value"}, {"value", what}, {"link_id", id}}});
  };
  Json page = {{"id", id}, {"name", id}, {"action1", sends("show")}, {"action0", sends("hide")}};
  for (auto& [k, v] : extra.items()) page[k] = v;
  return page;
}

}  // namespace qen::testing
