/*
 * Goes through the action lists of the screensaver, the pages and the elements and reports entries
 * that would fail or have no effect when run. `_checkList()` judges a list's form and descends
 * into conditions, `_checkEntry()` judges a single action, and `_checkState()` looks for the style
 * a state change needs. The project is only read; the outcome goes into `findings`. The `Owner`
 * passed along says whose list it is, which settles what an action without a target refers to and
 * where a finding is placed.
 */
#include "services/check/action_check.h"

#include "core/text.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/element_links.h"
#include "emulator/scene/page_refs.h"

namespace qen {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The keys that pages and elements share; the screensaver's lists have their own keys at the top
// of the document.
const char* kLists[] = {"action1", "action0"};

}  // namespace

// The screensaver's lists belong to the document itself, so their owner has no element and an
// empty place.
void ActionCheck::run(const CheckedProject& project, CheckFindings& findings) {
  for (const char* key : {"screensaver_action1", "screensaver_action0"})
    if (const Json* list = doc::member(project.document(), key))
      _checkList(project, *list, {&project.document(), nullptr, {}, key}, findings, false);
  for (const auto& page : project.pages()) {
    if (!page.object) continue;
    for (const char* key : kLists)
      if (const Json* list = doc::member(*page.object, key))
        _checkList(project, *list, {page.object, nullptr, project.placeOf(page), key}, findings, false);
  }
  for (const auto& element : project.elements())
    for (const char* key : kLists)
      if (const Json* list = doc::member(*element.object, key))
        _checkList(project, *list, {element.object, &element, project.placeOf(element), key}, findings, false);
}

// Nesting follows the document's, which the loader bounds.
void ActionCheck::_checkList(const CheckedProject& project, const Json& list, const Owner& owner,
                             CheckFindings& findings, bool children) {
  // A null list is treated like an absent one and gives no finding.
  if (list.is_null()) return;
  // The same fault weighs less in a condition's children: there only that branch runs nothing,
  // while a top-level list is lost as a whole.
  if (!list.is_array()) {
    if (children)
      findings.warning("action-ignored", owner.place, owner.list + ": a condition's children are no list: it runs nothing");
    else
      findings.error("action-refused", owner.place, owner.list + " is no list: it never runs");
    return;
  }
  // One bad entry spoils the list, so the others are not looked at: findings about them would
  // concern actions that do not run.
  if (!ActionRunner::acceptsEntries(list)) {
    findings.error("action-refused", owner.place,
                   children ? owner.list + ": a condition's children hold an entry that is not an object: a run "
                                           "that reaches it ends there"
                            : owner.list + " holds an entry that is not an object: the whole list never runs");
    return;
  }
  for (const Json& entry : list) {
    // A condition's own fields are not judged here. Its children are checked with the same owner,
    // so their findings name the outer list.
    if (ActionRunner::isCondition(entry)) {
      if (const Json* nested = doc::member(entry, "children")) _checkList(project, *nested, owner, findings, true);
      continue;
    }
    _checkEntry(project, entry, owner, findings);
  }
}

// The checks run in a fixed order and the first that applies ends the work, so one entry gives at
// most one finding.
void ActionCheck::_checkEntry(const CheckedProject& project, const Json& entry, const Owner& owner,
                              CheckFindings& findings) {
  auto property = doc::textIfPresent(doc::member(entry, "property"));
  const auto value = doc::textIfPresent(doc::member(entry, "value"));
  const std::string target = doc::text(doc::member(entry, "target"));
  const std::string& list = owner.list;
  if (!property) {
    findings.warning("action-ignored", owner.place, list + ": an entry without \"property\" does nothing");
    return;
  }
  // Both spellings mean the same action; from here on only "Value" has to be compared. `property`
  // is a copy, so the document is unchanged.
  if (*property == "value") property = "Value";
  const std::string& verb = *property;
  if (verb == "SHOW" || verb == "SHOW_SUBPAGE" || verb == "HIDE" || verb == "HIDE_SUBPAGE") {
    // Page actions name their page in "value" and return before "target" is looked at. A missing
    // value becomes an empty reference.
    const std::string reference = text::trim(value.value_or(""));
    // Accepted for SHOW only; with the other three verbs the word is looked up like an ordinary
    // page reference.
    if (verb == "SHOW" && reference == "PREVIOUS_PAGE") return;
    const Json* page = PageRefs::findPage(project.document(), reference);
    // Finding the page is not enough: one without a canonical id is reported as missing too.
    if (page && PageRefs::canonicalId(*page)) return;
    const std::string message = list + ": " + verb + " of page " + quoted(reference) + ", which does not exist";
    // Hiding a page that is not there changes nothing and is a warning; failing to show one is an
    // error.
    if (verb == "HIDE" || verb == "HIDE_SUBPAGE")
      findings.warning("page-ref-missing", owner.place, message + ": it hides nothing");
    else
      findings.error("page-ref-missing", owner.place, message + ": nothing is shown");
    return;
  }
  // The runner looks targets up among the drawn elements, then anywhere in
  // the document: an id that no element has anywhere is never found.
  const bool targetMissing =
      !target.empty() && target != ElementLinks::id(*owner.object) && project.elementsWithId(target).empty();
  // An empty target or the owner's own id means the owner itself and does not count as missing.
  // This comes before the verbs below, so even a DELAY with an unknown target is reported here.
  if (targetMissing) {
    findings.error("action-target-missing", owner.place,
                   list + ": " + verb + " aimed at element " + quoted(target) + ", which does not exist: it does nothing");
    return;
  }
  if (verb == "DELAY") {
    // A missing value is read as "0" and text that is no number becomes 0, so both are reported;
    // "250" passes.
    if (text::parseWholeNumber(value.value_or("0")).value_or(0) < 1)
      findings.warning("action-ignored", owner.place,
                       list + ": DELAY of " + quoted(value.value_or("")) + " is no positive whole number of "
                               "milliseconds: it does not wait");
    return;
  }
  // A slider's own "Value" entries send its position, with or without a value.
  const bool sliderValue = verb == "Value" && owner.element && ElementLinks::isSlider(*owner.object);
  // A slider is exempt only for "Value" entries in its own lists; a page's list aimed at a slider
  // still needs a value.
  if (!value && !sliderValue) {
    findings.warning("action-ignored", owner.place, list + ": " + verb + " without \"value\" does nothing");
    return;
  }
  if (verb == "State" && value) _checkState(project, entry, target, *value, owner, findings);
}

// Several elements may share an id, and one with a fitting style is enough: if two are called
// "lamp" and only one has a style for "on", nothing is reported.
void ActionCheck::_checkState(const CheckedProject& project, const Json&, const std::string& target,
                              const std::string& state, const Owner& owner, CheckFindings& findings) {
  std::vector<const Json*> targets;
  if (target.empty() || target == ElementLinks::id(*owner.object)) {
    if (!owner.element) return;  // a page's or the screensaver's own state is drawn by nothing
    targets.push_back(owner.object);
  } else {
    // The lookup gives positions in `elements()`. It is not empty here, because `_checkEntry()`
    // has already reported an id that nobody has.
    for (size_t i : project.elementsWithId(target)) targets.push_back(project.elements()[i].object);
  }
  for (const Json* element : targets) {
    const Json* style = doc::member(doc::member(*element, "states"), state);
    // Only an object counts as a style; a null or a plain value under the state's name is treated
    // as none.
    if (style && style->is_object()) return;
  }
  const std::string who = target.empty() ? "the element" : "element " + quoted(target);
  findings.error("state-without-style", owner.place,
                   owner.list + ": State " + quoted(state) + " switches " + who +
                       " to a state it has no style for: it is then drawn as a bare 100 x 100 box at 0,0");
}

}  // namespace qen
