/*
 * Reads how an element document takes part in the control link, and writes single attributes back
 * into it. The functions keep no state and work straight on the JSON, so a changed attribute
 * counts from the next call on. Most readers look under "attributes", and a missing key ends as
 * empty text or as false.
 */
#include "emulator/live/element_links.h"

#include "core/text.h"

namespace qen {

namespace {
const Json* attribute(const Json& element, std::string_view key) {
  return doc::member(doc::member(element, "attributes"), key);
}
}  // namespace

std::string ElementLinks::linkId(const Json& element) { return doc::trimmedText(attribute(element, "LinkID")); }

bool ElementLinks::feedbackIs(const Json& element, std::string_view type) {
  const Json* feedback = attribute(element, "Type Feedback");
  if (!feedback) return false;
  // The usual string value is compared in place, without a copy of its text.
  if (feedback->is_string()) return feedback->get_ref<const std::string&>() == type;
  return doc::text(*feedback) == type;
}

bool ElementLinks::acceptsLinkIdInbound(const Json& element) {
  return feedbackIs(element, "LinkID") && !linkId(element).empty();
}

bool ElementLinks::isSlider(const Json& element) {
  return doc::text(doc::member(element, "type")) == "slider" || doc::text(attribute(element, "Type")) == "Slider";
}

bool ElementLinks::isScrolling(const Json& element) {
  return text::toLower(doc::trimmedText(doc::member(element, "type"))) == "scrolling" ||
         doc::trimmedText(attribute(element, "Type")) == "Scrolling";
}

std::string ElementLinks::id(const Json& element) { return doc::text(doc::member(element, "id")); }

void ElementLinks::setAttribute(Json& element, std::string_view key, Json value) {
  Json* attributes = doc::member(element, "attributes");
  // An "attributes" value that is no object is replaced too, since the write below needs an
  // object.
  if (!attributes || !attributes->is_object()) attributes = &doc::set(element, "attributes", Json::object());
  doc::set(*attributes, key, std::move(value));
}

}  // namespace qen
