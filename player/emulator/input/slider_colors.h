#pragma once

#include <optional>
#include <string_view>

#include "core/document.h"

namespace qen {

// The colour texts of sliders. Editors write slider colours more loosely than
// other style colours: "#abc" widens to "#aabbcc", "rgb(...)" works without
// the "a", and the opacity is limited to 0..1.
class SliderColors {
 public:
  // None for an empty text, "transparent" and anything that does not read.
  static std::optional<Colour> parse(std::string_view text);

 private:
  static std::optional<Colour> _parseHex(std::string_view digits);
  static std::optional<Colour> _parseRgb(std::string_view text);
};

}  // namespace qen
