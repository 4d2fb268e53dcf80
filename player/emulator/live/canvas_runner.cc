/*
 * Supplies the default local-feedback test and a slider run that does nothing.
 */
#include "emulator/live/canvas_runner.h"

namespace qen {

bool CanvasRunner::isLocalFeedback(const Json& element) const {
  // An element without attributes counts as local.
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  return doc::textIfPresent(doc::member(attributes, "Type Feedback")).value_or("Local") == "Local";
}

Task<void> CanvasRunner::fireSliderLinkIdActions(Json*, bool) { co_return; }

}  // namespace qen
