#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/document.h"
#include "emulator/scene/element_style.h"

namespace qen {

// Reads a style's "icon" value as either an image file or a glyph code drawn
// in an icon font, with the glyph's colour, family and size.
class IconSymbol {
 public:
  // "icon" trimmed; none when empty or absent.
  static std::optional<std::string> rawValue(const Json& style);

  // The icon as an existing image file, or none.
  static std::optional<std::string> imagePath(const Json& style, const std::string& projectFolder);

  // The icon as glyph text when it names no existing file.
  static std::optional<std::string> glyph(const Json& style, const std::string& projectFolder);

  // UTF-8 text of an icon code ("&#xE88A;", "\uE88A", "\xE88A", "E88A",
  // "0xE88A"); any other text is its own glyph. A code that is no Unicode
  // character (a surrogate, 0, above U+10FFFF) stays the text as written.
  static std::optional<std::string> parseGlyph(const std::string& text);

  // Family, size and colour of a glyph by the icon keys; the family is empty
  // when the style names none (the default family).
  static TextStyle textStyle(const Json& style);

  // "icon-color", else "text-color", else black.
  static Colour color(const Json& style);

  // The first non-empty of "icon-font-family", "icon-family", "font-family",
  // through the font aliases; none: the default family.
  static std::optional<std::string> fontFamily(const Json& style);

  // "icon-font-size" when above 0, else the label font size when the style
  // has one, else 24.
  static double fontSize(const Json& style);

  // Logical width and height, in canvas units, of the glyph laid out as one
  // line, left to right, in `style`.
  static std::pair<double, double> measureGlyph(const std::string& glyph, const TextStyle& style);

 private:
  static std::optional<unsigned long long> _codePoint(const std::string& text);
};

}  // namespace qen
