/*
 * Works in two walks: the first gathers the ids that value-sending entries aim at, the second goes
 * through pages and elements and binds each LinkID to the labels it drives. The first has to be
 * complete before the second starts, since an action anywhere in the project can make an earlier
 * element count as a sender. Bindings are vectors in first-met order, each with a side map from
 * LinkID to position. Pages only add bindings; the findings are about elements.
 */
#include "services/check/link_id_check.h"

#include <unordered_map>
#include <unordered_set>

#include "emulator/live/action_runner.h"
#include "emulator/live/element_links.h"

namespace qen {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// `at` holds positions, not pointers, so it stays valid while `into` grows. The size is read
// before the push and is therefore the new entry's index: with two LinkIDs stored, a third gets 2
// and lands in into[2], while a repeated one keeps its index and only gains a label.
void addBinding(LinkIdCheck::Bindings& into, std::unordered_map<std::string, size_t>& at, const std::string& linkId,
          const std::string& label) {
  auto [it, added] = at.try_emplace(linkId, into.size());
  if (added) into.push_back({linkId, {}});
  into[it->second].second.push_back(label);
}

// Whether a list (with its conditions' children) holds a "Value" entry.
bool sendsValue(const Json* list) {
  if (!list || !list->is_array()) return false;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    // A condition counts through its children alone, at any depth; a "property" on the condition
    // itself is not looked at.
    if (ActionRunner::isCondition(entry)) {
      if (sendsValue(doc::member(entry, "children"))) return true;
      continue;
    }
    const std::string property = doc::text(doc::member(entry, "property"));
    if (property == "Value" || property == "value") return true;
  }
  return false;
}

// Ids of elements that "Value" entries anywhere aim at (their LinkID sends).
void collectValueTargets(const Json* list, std::unordered_set<std::string>& into) {
  // The same walk as sendsValue, but it cannot stop at the first hit, because each target has to
  // be collected.
  if (!list || !list->is_array()) return;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    if (ActionRunner::isCondition(entry)) {
      collectValueTargets(doc::member(entry, "children"), into);
      continue;
    }
    const std::string property = doc::text(doc::member(entry, "property"));
    const std::string target = doc::text(doc::member(entry, "target"));
    if ((property == "Value" || property == "value") && !target.empty()) into.insert(target);
  }
}

}  // namespace

LinkIdCheck::Result LinkIdCheck::run(const CheckedProject& project, CheckFindings& findings) {
  Result result;
  std::unordered_map<std::string, size_t> elementAt, pageAt;
  std::unordered_set<std::string> valueTargets;
  for (const auto& element : project.elements())
    for (const char* key : {"action1", "action0"}) collectValueTargets(doc::member(*element.object, key), valueTargets);
  for (const auto& page : project.pages())
    if (page.object)
      for (const char* key : {"action1", "action0"}) collectValueTargets(doc::member(*page.object, key), valueTargets);

  for (const auto& page : project.pages()) {
    if (!page.object) continue;
    std::string linkId = doc::trimmedText(doc::member(*page.object, "link_id"));
    if (!linkId.empty()) addBinding(result.pages, pageAt, linkId, page.label);
  }
  for (const auto& element : project.elements()) {
    const Json& object = *element.object;
    const std::string linkId = ElementLinks::linkId(object);
    const bool waitsForValues = ElementLinks::feedbackIs(object, "LinkID");
    if (linkId.empty()) {
      if (waitsForValues)
        findings.warning("link-id-missing", project.placeOf(element),
                         "\"Type Feedback\" is \"LinkID\" but the element has no LinkID: its state follows nothing");
      continue;
    }
    addBinding(result.elements, elementAt, linkId, element.label);
    // An element's own "Value" entry makes it a sender whatever its target; otherwise an entry
    // elsewhere must name its id.
    const bool sends = sendsValue(doc::member(object, "action1")) || sendsValue(doc::member(object, "action0")) ||
                       (!element.id.empty() && valueTargets.contains(element.id));
    // A missing id is an error only for an element that waits for values. One that does not wait
    // is judged by the branch below, on its own actions alone.
    if (waitsForValues && element.id.empty()) {
      findings.error("link-id-element-without-id", project.placeOf(element),
                     "element bound to LinkID " + quoted(linkId) +
                         " has no id: control-system values never reach it");
    } else if (!waitsForValues && !sends) {
      findings.warning("link-id-unused", project.placeOf(element),
                       "LinkID " + quoted(linkId) +
                           " drives nothing: the element neither takes its values (\"Type Feedback\" is not "
                           "\"LinkID\") nor sends any (no \"Value\" action)");
    }
  }
  return result;
}

}  // namespace qen
