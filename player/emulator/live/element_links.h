#pragma once

#include <string>
#include <string_view>

#include "core/document.h"

namespace qen {

// How an element takes part in the control link, read from its attributes,
// and the attribute writes the action runner makes.
class ElementLinks {
 public:
  // The "LinkID" attribute, trimmed; "" means none.
  static std::string linkId(const Json& element);
  // The "Type Feedback" attribute is exactly `type` ("Local", "LinkID").
  static bool feedbackIs(const Json& element, std::string_view type);
  // Takes values from the control link: "LinkID" feedback and a LinkID.
  static bool acceptsLinkIdInbound(const Json& element);
  // `type` "slider" or the attribute "Type" "Slider".
  static bool isSlider(const Json& element);
  // `type` "scrolling" (trimmed, any case) or the attribute "Type" "Scrolling" (trimmed).
  static bool isScrolling(const Json& element);
  // The text of `id` ("" when absent).
  static std::string id(const Json& element);
  // Sets an attribute, creating `attributes` when missing.
  static void setAttribute(Json& element, std::string_view key, Json value);
};

}  // namespace qen
