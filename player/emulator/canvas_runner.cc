/*
 * Supplies the shared test for local feedback and a runner that switches an element's state and
 * asks for a redraw, while its action lists finish at once without running.
 */
#include "emulator/canvas_runner.h"

namespace qen {

bool CanvasRunner::isLocalFeedback(const Json& element) const {
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  return doc::textIfPresent(doc::member(attributes, "Type Feedback")).value_or("Local") == "Local";
}

Task<void> LocalFeedbackRunner::applyLocalFeedbackState(Json* element, std::string stateKey) {
  const Json& states = doc::objectOrEmpty(doc::member(*element, "states"));
  // A key that is missing from states leaves current_state as it was and asks for no refresh.
  if (doc::member(states, stateKey)) {
    doc::set(*element, "current_state", stateKey);
    if (_refresh) _refresh();
  }
  co_return;
}

void LocalFeedbackRunner::clearActionFlags(Json* list) {
  if (!list || !list->is_array()) return;
  for (auto& entry : *list) {
    if (!entry.is_object()) continue;
    doc::set(entry, "_fired_this_press", false);
    doc::set(entry, "_bypassed_this_press", false);
  }
}

Task<void> LocalFeedbackRunner::runActions(Json*, Json*, bool refreshUi) {
  if (refreshUi && _refresh) _refresh();
  co_return;
}

Task<void> LocalFeedbackRunner::replayCachedLinkIdFeedback() { co_return; }

}  // namespace qen
