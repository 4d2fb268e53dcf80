/*
 * Runs action lists: each run takes a copied queue of entries and works from its front, changing
 * elements, switching pages, waiting, or replacing a condition by its children. Runs belong to the
 * runner's task scope, and callers only wait for them. Entries that cannot wait can also be
 * applied at once, and both ways share _applyPropertyEntry(), which finds the target and reports
 * what changed. Changed ids are gathered and redrawn together at the end. Since a page change or a
 * wait can outlast the runner, a run checks that the runner is still alive before touching it
 * again.
 */
#include "emulator/live/action_runner.h"

#include <algorithm>
#include <climits>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "emulator/live/element_links.h"
#include "emulator/live/owned_run.h"
#include "emulator/scene/page_refs.h"
#include "emulator/input/slider_helpers.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

namespace {

// An already finished piece of work, so that callers can await the result even when there is
// nothing to run.
Task<void> nothing() { co_return; }

bool isPageVerb(const std::string& property) {
  return property == "SHOW" || property == "HIDE" || property == "SHOW_SUBPAGE" || property == "HIDE_SUBPAGE";
}

// Keeps the order of first insertion, which a set type would lose; the lists are searched
// linearly.
void addOnce(std::vector<std::string>& set, const std::string& value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(value);
}

bool flagSet(const Json& entry, std::string_view key) { return doc::boolean(doc::member(entry, key)); }

}  // namespace

ActionRunner::ActionRunner(Json& project, EmulatorElementRegistry& registry, ControlLink* link, RefreshUi refreshUi,
                           LoadPageAndWait loadPageAndWait, ShowSubpageAndWait showSubpageAndWait,
                           HideSubpage hideSubpage)
    : _project(project),
      _registry(registry),
      _link(link),
      _refreshUiCallback(std::move(refreshUi)),
      _loadPageAndWait(std::move(loadPageAndWait)),
      _showSubpageAndWait(std::move(showSubpageAndWait)),
      _hideSubpageCallback(std::move(hideSubpage)),
      _index(project),
      _feedback(*this),
      _values(*this),
      _linkRunLimit(static_cast<size_t>(settings::integer("link_waiting_runs_limit", 1000, 1, 1000000)),
                    "waiting runs of control-link values", "link_waiting_runs_limit") {}

ActionRunner::~ActionRunner() {
  // Runs first: their frames are destroyed at their waits, before anything
  // they use goes away. Then the slider timers.
  _tasks.cancelAll();
  _values.cancelAllSliderFeedback();
}

// Stops the slider timers and empties the feedback cache, but leaves runs under way alone; those
// are cancelled by the destructor.
void ActionRunner::dispose() {
  _values.cancelAllSliderFeedback();
  _feedback.clearCache();
}

// ---------------------------------------------------------------- navigation context

std::vector<std::string> ActionRunner::visiblePageIdsForLinkId() const {
  std::vector<std::string> visible;
  visible.reserve(1 + openSubpageIds.size() + scrollingSubpageIds.size());
  // The current page comes first, then open sub-pages, then those shown in scrolling elements.
  // _elementById() searches in this order, so it decides which of several elements with one id is
  // found.
  std::string current = text::trim(currentPageId);
  if (!current.empty()) visible.push_back(std::move(current));
  for (const auto& id : openSubpageIds) addOnce(visible, id);
  for (const auto& id : scrollingSubpageIds) addOnce(visible, id);
  return visible;
}

std::string ActionRunner::ownerPageId(const Json& element) {
  return doc::trimmedText(doc::member(element, "_owner_page_id"));
}

bool ActionRunner::elementBelongsToVisiblePage(const Json& element) const {
  std::string owner = ownerPageId(element);
  // An element without an owner page counts as visible everywhere.
  if (owner.empty()) return true;
  auto visible = visiblePageIdsForLinkId();
  return std::find(visible.begin(), visible.end(), owner) != visible.end();
}

// ---------------------------------------------------------------- entry points

Task<void> ActionRunner::_owned(Task<void> work) { return awaitRunIn(_tasks, _life.watch(), std::move(work)); }

// None for a missing, empty or malformed list. One entry that is not an object refuses the whole
// list, so no run stops halfway through because of it.
std::optional<ActionRunner::Queue> ActionRunner::_queueFromList(const Json* list) {
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  if (!acceptsEntries(*list)) {
    log::line("[qen-r] action list not run: it holds an entry that is not an object");
    return std::nullopt;
  }
  // Copies: what a run marks on its entries never reaches the document.
  return Queue(list->begin(), list->end());
}

Task<void> ActionRunner::runActions(Json* list, Json* element, bool refreshUi) {
  // The entries are copied now, not when the returned task starts.
  auto queue = _queueFromList(list);
  // The element is kept as a plain pointer by the run, across its waits, so it must outlive the
  // run.
  if (!queue || !element) return nothing();
  return awaitRunWithCompletionIn(_tasks, _life.watch(),
                                  [this, queue = std::move(*queue), element, refreshUi](
                                      std::shared_ptr<RunCompletion> self) mutable {
                                    return _processQueue(std::move(queue), element, refreshUi, std::move(self));
                                  });
}

// Like runActions(), but the run reports to a completion that somebody already waits on. False
// means that no run was started and the completion is still the caller's to finish.
bool ActionRunner::continueWithActions(Json* list, Json* element, bool refreshUi,
                                       std::shared_ptr<RunCompletion> completion) {
  auto queue = _queueFromList(list);
  if (!queue || !element) return false;
  // Copies the completion; the next line gives the original away.
  Task<void> run = _processQueue(std::move(*queue), element, refreshUi, completion);
  continueRunIn(_tasks, std::move(completion), std::move(run));
  return true;
}

void ActionRunner::clearActionFlags(Json* list) {
  if (!list || !list->is_array()) return;
  // Nested lists are cleared with an explicit stack: depth costs no C++ stack.
  std::vector<Json*> pending{list};
  // Every list pushed here has been checked to be an array, so the loop need not test again.
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    for (Json& entry : *current) {
      if (!entry.is_object()) continue;
      doc::set(entry, "_fired_this_press", false);
      doc::set(entry, "_bypassed_this_press", false);
      Json* children = doc::member(entry, "children");
      if (children && children->is_array()) pending.push_back(children);
    }
  }
}

Task<void> ActionRunner::applyLocalFeedbackState(Json* element, std::string stateKey) {
  // A state that the element does not have is ignored, not set.
  if (!element || !doc::member(doc::objectOrEmpty(doc::member(*element, "states")), stateKey)) return nothing();
  Queue queue;
  // Built as an ordinary "State" entry without a target, so it applies to the element itself and
  // follows the same path as a listed action.
  queue.push_back(Json{{"type", "PROPERTY"}, {"property", "State"}, {"value", stateKey}});
  return _owned(_processQueue(std::move(queue), element, true));
}

Task<void> ActionRunner::applyWsUpdates(Json message) { return _owned(_feedback.applyWsUpdates(std::move(message))); }

void ActionRunner::acceptWsMessage(Json message) {
  // Ordinary values apply here and now; only what may wait gets a run.
  try {
    if (auto rest = _feedback.applyWsUpdatesNow(std::move(message))) {
      // At the limit the remainder is dropped without being started; the values applied above stay
      // applied.
      if (!_linkRunLimit.tryTake()) return;
      _tasks.spawn(_linkRun(_linkRunLimit.place(), std::move(*rest)), "[WS] applying values failed: ");
    }
  } catch (...) {
    log::error("[WS] applying values failed: ", std::current_exception());
  }
}

// The place is a parameter only to live in the coroutine's frame: it stays taken while the rest
// waits and is given back when the run ends or is cancelled.
Task<void> ActionRunner::_linkRun(WaitingRunLimit::Place place, Task<void> rest) {
  co_await std::move(rest);
}

Task<void> ActionRunner::replayCachedLinkIdFeedback() { return _owned(_feedback.replayCached()); }

void ActionRunner::requestPageStatesForPage(const std::string& pageId) {
  if (!_link) return;
  _link->requestPageStates(pageId, collectLinkIdsForPage(pageId));
}

std::vector<std::string> ActionRunner::collectLinkIdsForPage(const std::string& pageId) {
  return _feedback.collectLinkIdsForPage(pageId);
}

Task<void> ActionRunner::fireSliderLinkIdActions(Json* slider, bool force) {
  if (!slider) return nothing();
  return _owned(_values.fireSliderLinkIdActions(slider, force));
}

// ---------------------------------------------------------------- page callbacks

void ActionRunner::_startLoadPage(const std::string& id, bool pushHistory) {
  // Started without waiting, so a failure is only logged. Without a callback the request does
  // nothing.
  if (_loadPageAndWait) _tasks.spawn(_loadPageAndWait(id, pushHistory), "[WS] page change failed: ");
}

void ActionRunner::_startShowSubpage(const std::string& id) {
  if (_showSubpageAndWait) _tasks.spawn(_showSubpageAndWait(id), "[WS] sub-page show failed: ");
}

void ActionRunner::_hideSubpage(const std::string& id) {
  if (_hideSubpageCallback) _hideSubpageCallback(id);
}

// ---------------------------------------------------------------- the run

void ActionRunner::_finishRun(const std::vector<std::string>& changed, bool refreshUi) {
  if (!refreshUi) return;
  _redrawChanged(changed);
  _refreshUi();
}

Task<void> ActionRunner::_processQueue(Queue queue, Json* element, bool refreshUi,
                                       std::shared_ptr<RunCompletion> self) {
  // Watches the runner's life. After each wait it must be tested before any member is used,
  // because the runner may have been destroyed meanwhile.
  Alive alive = _life.watch();
  std::vector<std::string> changed;  // element ids, in order of first change
  // The page on which target ids are looked up first. It begins as the element's own page and
  // moves along with the page verbs, so entries after a page change find the elements of the new
  // page.
  std::string pageContext = ownerPageId(*element);
  if (pageContext.empty()) pageContext = currentPageId;
  // A page verb that is the run's last entry: the run ends here, and the page
  // change finishes it (its waiter resumes when the change completes, as if
  // the run had waited). Nothing of the run may be touched afterwards.
  auto handOffPageChange = [&](const std::string& id, bool pushHistory) {
    // Possible only with a completion to pass on and nothing left in the queue; a run with more
    // entries has to wait for the page itself.
    if (!self || !queue.empty() || !_handOffPageChange) return false;
    // Redraws first, since after the handover the run has no later chance to do so.
    _finishRun(changed, refreshUi);
    return _handOffPageChange(id, pushHistory, self);
  };
  auto handOffSubpageShow = [&](const std::string& id) {
    if (!self || !queue.empty() || !_handOffSubpageShow) return false;
    _finishRun(changed, refreshUi);
    return _handOffSubpageShow(id, self);
  };

  // The per-press flags are only read: a run's marks would land on its own
  // copies, which leave the queue as they are taken, so they are not written.
  while (!queue.empty()) {
    Json entry = std::move(queue.front());
    queue.pop_front();
    // Flagged conditions are skipped together with their children, as the test comes before the
    // condition is looked at.
    if (flagSet(entry, "_fired_this_press") || flagSet(entry, "_bypassed_this_press")) continue;

    if (isCondition(entry)) {
      // A malformed condition ends the run, but the changes made before it are still redrawn
      // below.
      if (!_runCondition(entry, queue, *element)) break;
      continue;
    }

    std::optional<std::string> value = doc::textIfPresent(doc::member(entry, "value"));
    const std::string verb = doc::textIfPresent(doc::member(entry, "property")).value_or("");

    if (verb == "SHOW") {
      std::string reference = text::trim(value.value_or(""));
      // With an empty history the word falls through and is looked up like any page reference.
      if (reference == "PREVIOUS_PAGE" && !pageHistory.empty()) {
        std::string back = pageHistory.back();
        // Removed before the load starts, and the load is asked not to push history, so repeated
        // steps back walk through the history.
        pageHistory.pop_back();
        if (_loadPageAndWait && handOffPageChange(back, false)) co_return;
        if (_loadPageAndWait) {
          auto load = _loadPageAndWait(back, false);
          co_await std::move(load);
          if (!alive) co_return;
        }
        // The page reached is read back from currentPageId, not assumed to be the one asked for.
        if (!currentPageId.empty()) pageContext = currentPageId;
        continue;
      }
      Json* page = PageRefs::findPage(_project, reference);
      auto id = page ? PageRefs::canonicalId(*page) : std::nullopt;
      // A reference that leads to no page skips the entry; the run goes on.
      if (!id) continue;
      if (PageRefs::isSubpage(*page)) {
        if (_showSubpageAndWait && handOffSubpageShow(*id)) co_return;
        if (_showSubpageAndWait) {
          auto show = _showSubpageAndWait(*id);
          co_await std::move(show);
        }
      } else if (_loadPageAndWait) {
        if (handOffPageChange(*id, true)) co_return;
        auto load = _loadPageAndWait(*id, true);
        co_await std::move(load);
      }
      if (!alive) co_return;
      pageContext = *id;
      continue;
    }
    if (verb == "HIDE" || verb == "HIDE_SUBPAGE" || verb == "SHOW_SUBPAGE") {
      // A reference that does not resolve is passed on as written.
      std::string id = PageRefs::resolve(_project, value.value_or("")).value_or(value.value_or(""));
      if (verb != "SHOW_SUBPAGE") {
        _hideSubpage(id);
        // The hide callback is not awaited, yet it may take the runner away, so life is tested
        // here too.
        if (!alive) co_return;
        continue;
      }
      if (_showSubpageAndWait && handOffSubpageShow(id)) co_return;
      if (_showSubpageAndWait) {
        auto show = _showSubpageAndWait(id);
        co_await std::move(show);
        if (!alive) co_return;
      }
      if (!id.empty()) pageContext = id;
      continue;
    }
    if (verb == "DELAY") {
      // A delay aimed at an element that cannot be found is skipped.
      if (std::string targetId = doc::text(doc::member(entry, "target"));
          !targetId.empty() && !_findTarget(entry, targetId, pageContext, *element))
        continue;
      // Text that is not a whole number gives no delay, as do zero and negative numbers.
      long long ms = text::parseWholeNumber(value.value_or("0")).value_or(0);
      if (ms < 1) continue;
      // Longer than a GLib timer can count is as good as forever.
      co_await sleepMs(static_cast<unsigned>(std::min<long long>(ms, UINT_MAX)));
      if (!alive) co_return;
      continue;
    }

    // A state, value or style entry.
    if (auto changedId = _applyPropertyEntry(entry, *element, pageContext)) addOnce(changed, *changedId);
  }
  _finishRun(changed, refreshUi);
}

// Tells entries that need a run from those that can be applied at once. Conditions count as
// waiting whatever their children hold, since the children are not examined.
bool ActionRunner::_entryMayWait(const Json& entry) {
  if (isCondition(entry)) return true;
  return _propertyMayWait(doc::textIfPresent(doc::member(entry, "property")).value_or(""));
}

bool ActionRunner::_propertyMayWait(const std::string& property) {
  return isPageVerb(property) || property == "DELAY";
}

// Must be given only entries for which _entryMayWait() is false. It has no branch for conditions,
// page verbs or delays: a "DELAY" entry, for example, would be written into the target's style as
// a property of that name.
std::vector<std::string> ActionRunner::_applyEntriesAtOnce(std::span<const Json> entries, Json& element) {
  std::vector<std::string> changed;
  std::string pageContext = ownerPageId(element);
  if (pageContext.empty()) pageContext = currentPageId;
  for (const Json& entry : entries) {
    if (flagSet(entry, "_fired_this_press") || flagSet(entry, "_bypassed_this_press")) continue;
    if (auto changedId = _applyPropertyEntry(entry, element, pageContext)) addOnce(changed, *changedId);
  }
  return changed;
}

void ActionRunner::_applyAtOnce(std::span<const Json> entries, Json& element, bool refreshUi) {
  std::vector<std::string> changed = _applyEntriesAtOnce(entries, element);
  if (refreshUi) {
    _redrawChanged(changed);
    _refreshUi();
  }
}

void ActionRunner::_applyValueAtOnce(std::span<const Json> entries, Json& element) {
  _redrawChanged(_applyEntriesAtOnce(entries, element));
  // The list exists only during this call, which is enough because the refresh reads it before
  // returning.
  _refreshUiAfterValues({&element});
}

void ActionRunner::_refreshUiAfterValues(const std::vector<const Json*>& changed) {
  // Clears the field on the way out, even if the refresh throws, so that it never points at a list
  // that is gone.
  struct Telling {
    const std::vector<const Json*>*& field;
    ~Telling() { field = nullptr; }
  } telling{_elementsAloneChanged};
  _elementsAloneChanged = &changed;
  _refreshUi();
}

// Applies one entry and returns the id to redraw, or none when there is nothing to redraw: no
// target found, no property or value, a value not taken, or a target without an id.
std::optional<std::string> ActionRunner::_applyPropertyEntry(const Json& entry, Json& element,
                                                             const std::string& pageContext) {
  std::optional<std::string> property = doc::textIfPresent(doc::member(entry, "property"));
  if (property && *property == "value") property = "Value";
  std::optional<std::string> value = doc::textIfPresent(doc::member(entry, "value"));
  const std::string targetId = doc::text(doc::member(entry, "target"));
  const std::string verb = property.value_or("");

  Json* target = &element;
  if (!targetId.empty()) {
    target = _findTarget(entry, targetId, pageContext, element);
    if (!target) return std::nullopt;
  }
  if (verb == "Value" && ElementLinks::isSlider(element) && !flagSet(entry, "_from_ws")) {
    // A slider's own "Value" entries send its position.
    if (!value || value->empty() || targetId == ElementLinks::id(element))
      value = SliderHelpers::sliderLiveValueForLinkId(element);
  }
  if (!property || !value) return std::nullopt;
  if (verb == "State") {
    doc::set(*target, "current_state", *value);
    // Other elements show their state as their value too. A slider's "Value" is its position and
    // must survive a change of state.
    if (!ElementLinks::isSlider(*target)) ElementLinks::setAttribute(*target, "Value", *value);
  } else if (verb == "Value") {
    if (!_values.applyValueProperty(entry, *target, element, *value)) return std::nullopt;
  } else if (!_writeStyle(*target, verb, *value)) {
    return std::nullopt;
  }
  std::string changedId = ElementLinks::id(*target);
  if (changedId.empty()) return std::nullopt;
  return changedId;
}

void ActionRunner::_redrawChanged(const std::vector<std::string>& changed) {
  if (changed.empty()) return;
  // Read once for all ids, after the changes have been made.
  auto visible = visiblePageIdsForLinkId();
  for (const auto& id : changed) {
    // With no page known to be visible, the redraw is not narrowed to pages.
    if (visible.empty())
      _registry.refreshElement(id);
    else
      _registry.refreshOnVisiblePages(id, visible);
  }
}

Json* ActionRunner::_findTarget(const Json& entry, const std::string& targetId, const std::string& pageContext,
                                Json& element) {
  // An entry built from a control-link value for this very element applies
  // to it, even where another element of the same id is drawn.
  if (flagSet(entry, "_from_ws") && targetId == ElementLinks::id(element)) return &element;
  // Drawn elements are preferred to the document's, so a change lands on what is on screen. After
  // them comes the running element itself, and last a search through the project.
  const std::string& prefer = pageContext.empty() ? currentPageId : pageContext;
  auto visible = visiblePageIdsForLinkId();
  if (const auto* drawn = _registry.lookup(targetId, prefer, visible.empty() ? nullptr : &visible))
    if (drawn->element) return drawn->element;
  if (targetId == ElementLinks::id(element)) return &element;
  return _elementById(targetId, prefer);
}

// Searches the given page, then the visible pages, then the whole project. An id used on several
// pages therefore resolves to the nearest one.
Json* ActionRunner::_elementById(const std::string& id, const std::string& pageId) {
  if (!pageId.empty())
    if (const Json* page = PageRefs::findPage(_project, pageId))
      if (Json* found = _index.elementOnPage(*page, id)) return found;
  for (const auto& visibleId : visiblePageIdsForLinkId())
    if (const Json* page = PageRefs::findPage(_project, visibleId))
      if (Json* found = _index.elementOnPage(*page, id)) return found;
  return _index.elementAnywhere(id);
}

bool ActionRunner::_writeStyle(Json& target, const std::string& property, const std::string& value) {
  Json* states = doc::member(target, "states");
  if (!states || !states->is_object()) return false;
  // An element that has not been given a state yet is written in its first style state, the same
  // one that readProperty() reads.
  std::string key = doc::textIfPresent(doc::member(target, "current_state"))
                        .value_or(StateHelpers::firstStyleStateKey(*states));
  // A state without a style object takes nothing; the element is still redrawn.
  if (Json* style = doc::member(*states, key); style && style->is_object()) doc::set(*style, property, value);
  return true;
}

// ---------------------------------------------------------------- conditions

bool ActionRunner::_runCondition(const Json& condition, Queue& queue, const Json& element) {
  // True means that the run goes on, whether or not the condition held; false is kept for
  // malformed children. A missing kind is read as "if", and a missing operator as "==".
  std::string kind = doc::textIfPresent(doc::member(condition, "cond_type")).value_or("if");
  if (kind != "else") {
    std::string left = readProperty(element, doc::text(doc::member(condition, "cond_property")));
    std::string right = doc::text(doc::member(condition, "cond_value"));
    std::string op = doc::textIfPresent(doc::member(condition, "operator")).value_or("==");
    // A branch that does not hold leaves its successors in the queue, so the next "else if" or
    // "else" gets its turn.
    if (!compareValues(left, right, op)) return true;
  }
  // An "else" has nothing to drop. It is reached only if no earlier branch of its chain held, as
  // such a branch would have removed it.
  if (kind == "if" || kind == "else if") {
    // A branch that holds drops the rest of its chain.
    while (!queue.empty()) {
      const Json& next = queue.front();
      if (!isCondition(next)) break;
      std::string nextKind = doc::text(doc::member(next, "cond_type"));
      // A new "if" or an ordinary entry ends the chain. From "else if", "else", "if" the first two
      // go and the last stays.
      if (nextKind != "else if" && nextKind != "else") break;
      queue.pop_front();
    }
  }
  const Json& children = doc::arrayOrEmpty(doc::member(condition, "children"));
  if (!acceptsEntries(children)) {
    log::line("[qen-r] action run ended: a condition's children hold an entry that is not an object");
    return false;
  }
  // Placed at the front, so the children run before whatever followed the condition, and nested
  // conditions unfold the same way without recursion.
  queue.insert(queue.begin(), children.begin(), children.end());
  return true;
}

// An empty list passes, so a condition without children simply does nothing.
bool ActionRunner::acceptsEntries(const Json& list) {
  return std::all_of(list.begin(), list.end(), [](const Json& entry) { return entry.is_object(); });
}

bool ActionRunner::isCondition(const Json& entry) { return doc::text(doc::member(entry, "type")) == "CONDITION"; }

std::string ActionRunner::readProperty(const Json& element, const std::string& name) {
  if (name == "State") return doc::textIfPresent(doc::member(element, "current_state")).value_or("0");
  // An attribute hides a style property of the same name; the style is read only when the
  // attribute is absent.
  if (const Json* attribute = doc::member(doc::member(element, "attributes"), name)) return doc::text(*attribute);
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  std::string key =
      doc::textIfPresent(doc::member(element, "current_state")).value_or(StateHelpers::firstStyleStateKey(states));
  return doc::text(doc::member(doc::member(states, key), name));
}

// Compares as numbers when both sides read as numbers once "px" is removed, else as text. "9px" <
// "10" thus holds, though as text "9px" would come after "10". An unknown operator never holds.
bool ActionRunner::compareValues(const std::string& left, const std::string& right, const std::string& op) {
  static const char* const numericOperators[] = {"==", "!=", ">", "<", ">=", "<="};
  bool known = std::find(std::begin(numericOperators), std::end(numericOperators), op) != std::end(numericOperators);
  auto a = text::parseReal(text::replaceAll(left, "px", ""));
  auto b = text::parseReal(text::replaceAll(right, "px", ""));
  if (known && a && b) {
    if (op == "==") return *a == *b;
    if (op == "!=") return *a != *b;
    if (op == ">") return *a > *b;
    if (op == "<") return *a < *b;
    if (op == ">=") return *a >= *b;
    return *a <= *b;
  }
  // The text comparison uses the sides as given, with any "px" still in them, and orders them by
  // character codes.
  if (op == "==") return left == right;
  if (op == "!=") return left != right;
  if (op == ">") return left > right;
  if (op == "<") return left < right;
  return false;
}

}  // namespace qen
