#include "emulator/live/page_navigator.h"

#include <algorithm>
#include <exception>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/settings.h"
#include "emulator/live/owned_run.h"
#include "emulator/scene/page_refs.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

namespace {

void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void removeAll(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }

// The page a shown id stands for now (the id itself when it names no page any more).
std::string resolvedOrSelf(const Json& document, const std::string& id) {
  return PageRefs::resolve(document, id).value_or(id);
}

}  // namespace

PageNavigator::PageNavigator(Json& document, CanvasRunner& runner, Surface& surface)
    : _document(document),
      _runner(runner),
      _surface(surface),
      _historyLimit(static_cast<size_t>(settings::integer("page_history_limit", 1000, 1, 1000000))) {}

PageNavigator::~PageNavigator() = default;

Task<void> PageNavigator::_owned(Task<void> work) { return awaitRunIn(_tasks, _life.watch(), std::move(work)); }

Task<void> PageNavigator::loadPage(std::string reference, bool pushHistory) {
  return awaitRunWithCompletionIn(_tasks, _life.watch(),
                                  [this, reference = std::move(reference), pushHistory](
                                      std::shared_ptr<RunCompletion> self) mutable {
                                    return _changePage(std::move(reference), pushHistory, false, std::move(self));
                                  });
}

Task<void> PageNavigator::showSubpage(std::string reference) {
  return awaitRunWithCompletionIn(
      _tasks, _life.watch(), [this, reference = std::move(reference)](std::shared_ptr<RunCompletion> self) mutable {
        return _showSubpageImpl(std::move(reference), std::move(self));
      });
}

void PageNavigator::continueWithPageChange(std::string reference, bool pushHistory,
                                           std::shared_ptr<RunCompletion> completion) {
  Task<void> change = _changePage(std::move(reference), pushHistory, false, completion);
  continueRunIn(_tasks, std::move(completion), std::move(change));
}

void PageNavigator::continueWithSubpageShow(std::string reference, std::shared_ptr<RunCompletion> completion) {
  Task<void> show = _showSubpageImpl(std::move(reference), completion);
  continueRunIn(_tasks, std::move(completion), std::move(show));
}

Task<void> PageNavigator::hideSubpage(std::string reference) { return _owned(_hideSubpageImpl(std::move(reference))); }

void PageNavigator::setShownSubpages(std::vector<std::string> ids) {
  _shownSubpages = std::move(ids);
  _runner.openSubpageIds = _shownSubpages;
  _surface.requestRedraw();
}

// ---------------------------------------------------------------- the first page

namespace {

// The page "start_page" names: the first whose id, else whose name, is the
// very text of it (a numeric id never matches); null when it names none.
template <class Pages>
auto* namedStartPageIn(Pages& pages, const Json* startPage) {
  decltype(&*pages.begin()) found = nullptr;
  const std::string wanted = startPage ? doc::text(*startPage) : "";
  if (wanted.empty() || !pages.is_array()) return found;
  for (auto& page : pages) {
    const Json* id = doc::member(page, "id");
    const Json* name = doc::member(page, "name");
    if ((id && id->is_string() && id->get_ref<const std::string&>() == wanted) ||
        (name && name->is_string() && name->get_ref<const std::string&>() == wanted))
      return found = &page;
  }
  return found;
}

}  // namespace

const Json* PageNavigator::namedStartPage(const Json& document) {
  const Json* pages = doc::member(document, "pages");
  return pages ? namedStartPageIn(*pages, doc::member(document, "start_page")) : nullptr;
}

void PageNavigator::renderProject() {
  if (_started) return;
  _started = true;
  Json* pages = doc::member(_document, "pages");
  if (!pages || !pages->is_array() || pages->empty()) {
    _startPageUnavailable("the project has no pages");
    return;
  }
  Json* start = namedStartPageIn(*pages, doc::member(_document, "start_page"));
  if (!start) start = &(*pages)[0];
  if (!start->is_object()) {
    _startPageUnavailable("the start page is no page object");
    return;
  }
  StateHelpers::resetLocalFeedbackStatesOnPage(*start);
  auto id = PageRefs::canonicalId(*start);
  if (!id) {
    _startPageUnavailable("the start page has neither id nor name");
    return;
  }
  _tasks.spawn(_showStartPage(*id), "[qen-r] start page: ");
}

Task<void> PageNavigator::_showStartPage(std::string id) {
  try {
    auto change = _changePage(id, true, true);
    co_await std::move(change);
  } catch (const std::exception& e) {
    if (_startPage == StartPage::pending) _startPageUnavailable(e.what());
    co_return;
  }
  if (_startPage == StartPage::pending) _startPageUnavailable("the start page " + id + " could not be shown");
}

void PageNavigator::_startPageUnavailable(std::string reason) {
  _startPage = StartPage::unavailable;
  _startPageProblem = std::move(reason);
  // Nothing was painted while the start page was awaited: the frame without
  // it is painted now.
  _surface.requestRedraw();
  // Whoever handles it reports it; nobody else hears of it but the log.
  auto handler = _onStartPageFailed;  // may destroy this navigator
  if (!handler) {
    log::line("[qen-r] no start page: " + _startPageProblem);
    return;
  }
  handler(_startPageProblem);
}

// ---------------------------------------------------------------- page actions

Task<void> PageNavigator::_runPageActions(std::string pageId, const char* listKey) {
  Json* page = PageRefs::findPage(_document, pageId);
  if (!page) co_return;
  Json* list = doc::member(*page, listKey);
  if (!list || !list->is_array() || list->empty()) co_return;
  _runner.clearActionFlags(list);
  auto run = _runner.runActions(list, page, true);
  co_await std::move(run);
}

Task<void> PageNavigator::_afterShown(std::string id, std::shared_ptr<RunCompletion> self) {
  // The redraw that shows the page is on screen once this frame has been drawn.
  co_await afterNextFrame(_surface.frameWidget());
  const std::string failure = "[qen-r] show actions of page " + log::outside(id) + ": ";
  try {
    auto replay = _runner.replayCachedLinkIdFeedback();
    co_await std::move(replay);
    _runner.requestPageStatesForPage(id);
    // The show actions are the last step: their run finishes the operation
    // (and redraws when it ends), so nothing waits here for them.
    if (self) {
      if (Json* page = PageRefs::findPage(_document, id)) {
        Json* list = doc::member(*page, "action1");
        if (list && list->is_array() && !list->empty()) {
          _runner.clearActionFlags(list);
          self->logFailuresAs = failure;
          if (_runner.continueWithActions(list, page, true, self)) co_return;
          self->logFailuresAs.clear();
        }
      }
    }
    auto show = _runPageActions(id, "action1");
    co_await std::move(show);
    _surface.requestRedraw();
  } catch (const std::exception& e) {
    log::error(failure, e);
  }
}

// ---------------------------------------------------------------- page change
//
// Every operation runs in this navigator's scope: after each wait the
// navigator (and the canvas that owns it) is still there, or the operation
// has been ended at that wait.

Task<void> PageNavigator::_changePage(std::string reference, bool pushHistory, bool isStart,
                                      std::shared_ptr<RunCompletion> self) {
  Json* page = PageRefs::findPage(_document, reference);
  if (!page) co_return;
  auto found = PageRefs::canonicalId(*page);
  if (!found) co_return;
  const std::string newId = *found;
  StateHelpers::resetLocalFeedbackStatesOnPage(*page);

  std::optional<std::string> previous;
  if (_currentPage) previous = resolvedOrSelf(_document, *_currentPage);
  if (pushHistory && previous && *previous != newId) {
    auto& history = _runner.pageHistory;
    history.push_back(*previous);
    if (history.size() > _historyLimit)
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - _historyLimit));
  }
  if (previous && *previous != newId) {
    auto hide = _runPageActions(*previous, "action0");
    co_await std::move(hide);
  }
  for (const auto& sub : std::vector<std::string>(_shownSubpages)) {
    auto hide = _runPageActions(sub, "action0");
    co_await std::move(hide);
  }

  // Every picture of the page is decoded before it is drawn.
  page = PageRefs::findPage(_document, newId);
  if (!page) co_return;
  auto preload = _surface.preloadPictures(*page, isStart);
  co_await std::move(preload);

  if (isStart) {
    _startPage = StartPage::shown;
    // A page that the runner asked for while the start page loaded is the
    // one the user is meant to see: the start page does not replace it.
    if (_currentPage) co_return;
  }
  _currentPage = newId;
  _shownSubpages.clear();
  _runner.currentPageId = newId;
  _runner.openSubpageIds.clear();
  _runner.scrollingSubpageIds.clear();
  if (_onPageChanged) _onPageChanged();
  _surface.requestRedraw();

  auto shown = _afterShown(newId, std::move(self));
  co_await std::move(shown);
}

// ---------------------------------------------------------------- sub-pages

Task<void> PageNavigator::_showSubpageImpl(std::string reference, std::shared_ptr<RunCompletion> self) {
  Json* page = PageRefs::findPage(_document, reference);
  if (!page) co_return;
  auto found = PageRefs::canonicalId(*page);
  if (!found) co_return;
  const std::string id = *found;
  auto alreadyShown = [&] {
    return std::any_of(_shownSubpages.begin(), _shownSubpages.end(),
                       [&](const std::string& shown) { return resolvedOrSelf(_document, shown) == id; });
  };
  if (alreadyShown()) co_return;

  auto preload = _surface.preloadPictures(*page, false);
  co_await std::move(preload);
  // Two shows of one sub-page may have waited side by side: it is shown once.
  if (alreadyShown()) co_return;
  page = PageRefs::findPage(_document, id);
  if (!page) co_return;
  StateHelpers::resetLocalFeedbackStatesOnPage(*page);

  _shownSubpages.push_back(id);  // drawn above those shown earlier
  addOnce(_runner.openSubpageIds, id);
  _surface.requestRedraw();

  auto shown = _afterShown(id, std::move(self));
  co_await std::move(shown);
}

Task<void> PageNavigator::_hideSubpageImpl(std::string reference) {
  const std::string id = resolvedOrSelf(_document, reference);
  auto shownAs = [&]() -> std::optional<std::string> {
    for (const auto& shown : _shownSubpages)
      if (resolvedOrSelf(_document, shown) == id) return shown;
    return std::nullopt;
  };
  auto shown = shownAs();
  if (!shown) co_return;

  auto hide = _runPageActions(*shown, "action0");
  co_await std::move(hide);

  if (_onSubpageHidden) _onSubpageHidden(id);
  removeAll(_runner.openSubpageIds, id);
  // The hide actions may have changed what is shown meanwhile.
  if (auto still = shownAs()) {
    auto it = std::find(_shownSubpages.begin(), _shownSubpages.end(), *still);
    _shownSubpages.erase(it);
    _surface.requestRedraw();
  }
}

}  // namespace qen
