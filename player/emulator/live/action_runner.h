#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/live/control_link.h"
#include "emulator/scene/document_element_index.h"
#include "emulator/live/element_values.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/live/link_id_feedback.h"
#include "emulator/live/owned_run.h"
#include "emulator/live/waiting_run_limit.h"

namespace qen {

// Runs the action lists of a shown project (element presses and releases,
// page show and hide lists, the screensaver's lists, slider drags and the
// entries built from control-link values) directly on the shown document, and
// carries the control-link side: values arriving by LinkID (LinkIdFeedback)
// and values going out, with the sliders' feedback delay (ElementValues).
//
// Every run is a task of this runner's own scope: runs never queue behind one
// another, they interleave only where one of them waits (a "DELAY", a page
// change or sub-page show it waits for). A caller that awaits a run is
// resumed when it ends; when the runner is destroyed first, the run is
// destroyed at its wait and the caller is left to its own owner.
class ActionRunner : public CanvasRunner {
 public:
  using RefreshUi = std::function<void()>;
  using LoadPageAndWait = std::function<Task<void>(std::string reference, bool pushHistory)>;
  using ShowSubpageAndWait = std::function<Task<void>(std::string reference)>;
  using HideSubpage = std::function<void(std::string reference)>;
  // Start a page change (or sub-page show) that finishes `completion` when it
  // completes, for a run whose last step it is; false when that cannot be
  // done now (the run then waits for the change itself).
  using HandOffPageChange =
      std::function<bool(const std::string& reference, bool pushHistory, std::shared_ptr<RunCompletion> completion)>;
  using HandOffSubpageShow =
      std::function<bool(const std::string& reference, std::shared_ptr<RunCompletion> completion)>;

  // `project` and `registry` outlive the runner; `link` may be null.
  ActionRunner(Json& project, EmulatorElementRegistry& registry, ControlLink* link, RefreshUi refreshUi,
               LoadPageAndWait loadPageAndWait, ShowSubpageAndWait showSubpageAndWait, HideSubpage hideSubpage);
  ~ActionRunner() override;
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  void attachLink(ControlLink* link) { _link = link; }
  // A run whose last entry changes page hands its completion on to the change
  // instead of waiting for it, so that pages showing one another in a cycle
  // do not stack up runs that have nothing left to do.
  void setHandOffs(HandOffPageChange pageChange, HandOffSubpageShow subpageShow) {
    _handOffPageChange = std::move(pageChange);
    _handOffSubpageShow = std::move(subpageShow);
  }
  ControlLink* link() const { return _link; }

  // ---- running lists
  // Runs a list on behalf of `element` (an element, a page, or the project for
  // the screensaver's lists); completes when the run, waits included, is over.
  // A list holding anything but objects runs nothing.
  Task<void> runActions(Json* list, Json* element, bool refreshUi) override;
  Task<void> runActions(Json* list, Json* element) { return runActions(list, element, true); }
  bool continueWithActions(Json* list, Json* element, bool refreshUi,
                           std::shared_ptr<RunCompletion> completion) override;
  void clearActionFlags(Json* list) override;
  bool usesLocalPressReleaseFeedback(const Json& element) const { return isLocalFeedback(element); }
  Task<void> applyLocalFeedbackState(Json* element, std::string stateKey) override;

  // Current page, then shown sub-pages, then sub-pages inside scrolling
  // elements, without repeats.
  std::vector<std::string> visiblePageIdsForLinkId() const;
  static std::string ownerPageId(const Json& element);
  bool elementBelongsToVisiblePage(const Json& element) const;

  // ---- values from the control link
  // Applies one message; completes when all its updates are applied.
  Task<void> applyWsUpdates(Json message);
  // What the link's message callback calls: applies the message in a task
  // of the runner, not waited for (messages may interleave at their waits).
  // The runs that wait (a "DELAY", a page verb) are bounded in number: past
  // the bound the waiting part of a new message is refused.
  void acceptWsMessage(Json message);
  size_t waitingLinkRunCount() const { return _linkRunLimit.waiting(); }
  Task<void> replayCachedLinkIdFeedback() override;
  void requestPageStatesForPage(const std::string& pageId) override;
  std::vector<std::string> collectLinkIdsForPage(const std::string& pageId);
  // Gets the display brightness (0..100) that LinkID 30001 carries; none on
  // the desktop.
  void setBrightnessHook(std::function<void(int)> hook) { _feedback.setBrightnessHook(std::move(hook)); }
  const Json* cachedLinkIdUpdate(const std::string& linkId) const { return _feedback.cached(linkId); }
  size_t cachedLinkIdCount() const { return _feedback.cacheSize(); }
  size_t cachedLinkIdBytes() const { return _feedback.cacheBytes(); }

  // ---- sliders
  // Drops a slider's held-back control-link value (a drag starts).
  void cancelSliderFbDelay(const Json& slider) override { _values.cancelSliderFbDelay(slider); }
  // Runs the slider's press list for its stepped position, when that changed
  // since the last run (or always with `force`).
  Task<void> fireSliderLinkIdActions(Json* slider, bool force = false) override;
  size_t pendingSliderFeedbackCount() const { return _values.pendingCount(); }

  // Stops the slider feedback timers and empties the value cache; runs under
  // way go on.
  void dispose();

  // Call after adding or removing pages or elements of the shown document.
  void invalidateDocumentIndex() {
    _index.invalidate();
    _feedback.documentChanged();
  }

  size_t activeRunCount() const { return _tasks.activeCount(); }

  // The comparison of a condition: numbers when both sides read as numbers
  // (after removing every "px") and the operator is one of the six, else text.
  static bool compareValues(const std::string& left, const std::string& right, const std::string& op);
  // The property a condition reads from the element whose list runs.
  static std::string readProperty(const Json& element, const std::string& name);
  // Whether a run takes the entries of `list` (an array): one that holds
  // anything but objects is refused whole, and a condition whose children
  // are such a list ends its run there.
  static bool acceptsEntries(const Json& list);
  // Whether `entry` is a condition, whose "children" run when it holds.
  static bool isCondition(const Json& entry);

 private:
  friend class LinkIdFeedback;
  friend class ElementValues;

  using Queue = std::deque<Json>;

  // Copies of the list's entries; none when the list is empty or holds
  // anything but objects.
  static std::optional<Queue> _queueFromList(const Json* list);
  Task<void> _owned(Task<void> work);
  // A waiting run of control-link values; holds its place until it ends.
  static Task<void> _linkRun(WaitingRunLimit::Place place, Task<void> rest);
  // The run itself, awaited inside a task of this runner. With `self` (the
  // run's completion) a last page verb hands the completion on.
  Task<void> _processQueue(Queue queue, Json* element, bool refreshUi, std::shared_ptr<RunCompletion> self = nullptr);
  // The run's end: its changed elements redrawn, then the screen.
  void _finishRun(const std::vector<std::string>& changed, bool refreshUi);
  // Whether an entry can make a run wait (a page verb or a delay) or branch
  // (a condition); a list without such entries applies at once.
  static bool _entryMayWait(const Json& entry);
  static bool _propertyMayWait(const std::string& property);
  // The run of a list that never waits, done at once: the same steps as
  // `_processQueue`, without a task of its own.
  void _applyAtOnce(std::span<const Json> entries, Json& element, bool refreshUi);
  // Applies the entries; the ids of the elements they changed.
  std::vector<std::string> _applyEntriesAtOnce(std::span<const Json> entries, Json& element);
  // The same for a control-link value's entries (they change `element`
  // alone), with the refresh saying so.
  void _applyValueAtOnce(std::span<const Json> entries, Json& element);
  // Calls the refreshUi callback, telling the canvas that only `changed`
  // changed (elementsAloneChanged).
  void _refreshUiAfterValues(const std::vector<const Json*>& changed);
  // One state, value or style entry; the id of what it changed, if anything.
  std::optional<std::string> _applyPropertyEntry(const Json& entry, Json& element, const std::string& pageContext);
  // False when the condition held and its children hold a non-object.
  bool _runCondition(const Json& condition, Queue& queue, const Json& element);
  Json* _findTarget(const Json& entry, const std::string& targetId, const std::string& pageContext, Json& element);
  Json* _elementById(const std::string& id, const std::string& pageId);
  // False when the target has no states to write into.
  static bool _writeStyle(Json& target, const std::string& property, const std::string& value);
  void _redrawChanged(const std::vector<std::string>& changed);
  void _refreshUi() {
    if (_refreshUiCallback) _refreshUiCallback();
  }
  // Starts a page change or sub-page show that nobody waits for.
  void _startLoadPage(const std::string& id, bool pushHistory);
  void _startShowSubpage(const std::string& id);
  void _hideSubpage(const std::string& id);

  Json& _project;
  EmulatorElementRegistry& _registry;
  ControlLink* _link;
  RefreshUi _refreshUiCallback;
  LoadPageAndWait _loadPageAndWait;
  ShowSubpageAndWait _showSubpageAndWait;
  HideSubpage _hideSubpageCallback;
  HandOffPageChange _handOffPageChange;
  HandOffSubpageShow _handOffSubpageShow;
  DocumentElementIndex _index;
  LinkIdFeedback _feedback;
  ElementValues _values;
  WaitingRunLimit _linkRunLimit;
  LifeGuard _life;
  // Last: destroyed first, so no run outlives the members it uses.
  TaskScope _tasks;
};

}  // namespace qen
