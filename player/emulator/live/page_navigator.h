#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"

typedef struct _GtkWidget GtkWidget;

namespace qen {

// Which page the canvas shows and which sub-pages over it, and how that
// changes: the first page, page changes with the hide actions of what is left
// and the show actions of what comes into view, sub-pages shown and hidden
// over the current page, the history that going back uses, and the pictures
// of a page decoded before it is drawn.
//
// Every operation runs as a task of this navigator: when the canvas that owns
// it goes away, operations under way end at their waits and whoever waited
// for one is left to its own owner.
class PageNavigator {
 public:
  // What navigation needs from the canvas that shows the pages.
  class Surface {
   public:
    virtual ~Surface() = default;
    virtual void requestRedraw() = 0;
    // The widget whose next drawn frame "after the redraw" waits for (may be null).
    virtual GtkWidget* frameWidget() const = 0;
    // Decodes every picture of the page into the image cache. Fails when one
    // that exists cannot be decoded, except for the start page (which is then
    // shown without it: there is no earlier page to keep).
    virtual Task<void> preloadPictures(const Json& page, bool isStart) = 0;
  };

  // Whether the first page could be shown.
  enum class StartPage { pending, shown, unavailable };

  PageNavigator(Json& document, CanvasRunner& runner, Surface& surface);
  ~PageNavigator();
  PageNavigator(const PageNavigator&) = delete;
  PageNavigator& operator=(const PageNavigator&) = delete;

  // The current page changed (the screen empties the element registry).
  void setPageChangedHandler(std::function<void()> handler) { _onPageChanged = std::move(handler); }
  // A sub-page was hidden (the screen drops its registered elements).
  void setSubpageHiddenHandler(std::function<void(const std::string& id)> handler) {
    _onSubpageHidden = std::move(handler);
  }
  // Called once when the first page turns out unavailable, with the reason
  // (without a handler the reason is logged).
  void setStartPageFailedHandler(std::function<void(const std::string& reason)> handler) {
    _onStartPageFailed = std::move(handler);
  }

  // Shows the first page; the change runs on.
  void renderProject();
  // The page the document's "start_page" names, or null (the first page is
  // shown then).
  static const Json* namedStartPage(const Json& document);
  // Changes page; completes after the new page's show actions. Failures of
  // the hide actions and of the pictures reach the caller.
  Task<void> loadPage(std::string reference, bool pushHistory = true);
  // Shows a sub-page over the current page; completes after its show actions.
  Task<void> showSubpage(std::string reference);
  // The same two, as the last step of a run that hands its completion on:
  // the change finishes `completion` when it completes. A change whose show
  // actions are its last step hands the completion on to their run in turn.
  void continueWithPageChange(std::string reference, bool pushHistory, std::shared_ptr<RunCompletion> completion);
  void continueWithSubpageShow(std::string reference, std::shared_ptr<RunCompletion> completion);
  // Hides a shown sub-page; completes after its hide actions, once it is gone.
  Task<void> hideSubpage(std::string reference);
  // Draws exactly these sub-pages, without running anything (previews).
  void setShownSubpages(std::vector<std::string> ids);

  const std::optional<std::string>& currentPage() const { return _currentPage; }
  const std::vector<std::string>& shownSubpages() const { return _shownSubpages; }
  StartPage startPage() const { return _startPage; }
  const std::string& startPageProblem() const { return _startPageProblem; }
  // Operations under way (the first page included).
  size_t operationsUnderWay() const { return _tasks.activeCount(); }

 private:
  Task<void> _owned(Task<void> work);
  Task<void> _showStartPage(std::string id);
  Task<void> _changePage(std::string reference, bool pushHistory, bool isStart,
                         std::shared_ptr<RunCompletion> self = nullptr);
  Task<void> _showSubpageImpl(std::string reference, std::shared_ptr<RunCompletion> self = nullptr);
  Task<void> _hideSubpageImpl(std::string reference);
  // After the redraw that shows `id` has been drawn: the kept control-link
  // values, the page-state request and the page's show actions. Failures are
  // logged here: they do not undo what is shown. With `self` the show
  // actions' run takes the operation's completion over.
  Task<void> _afterShown(std::string id, std::shared_ptr<RunCompletion> self = nullptr);
  Task<void> _runPageActions(std::string pageId, const char* listKey);
  void _startPageUnavailable(std::string reason);

  Json& _document;
  CanvasRunner& _runner;
  Surface& _surface;
  std::function<void()> _onPageChanged;
  std::function<void(const std::string&)> _onSubpageHidden;
  std::function<void(const std::string&)> _onStartPageFailed;

  std::optional<std::string> _currentPage;
  std::vector<std::string> _shownSubpages;
  // Going back this far is as far as anyone goes: a slideshow that runs for
  // days keeps only the newest pages left.
  size_t _historyLimit;
  StartPage _startPage = StartPage::pending;
  std::string _startPageProblem;
  bool _started = false;

  LifeGuard _life;
  // Last: destroyed first, so no operation outlives what it uses.
  TaskScope _tasks;
};

}  // namespace qen
