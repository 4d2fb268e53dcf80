/*
 * Turns one state's style object into typed values and into the two structs that describe how a
 * box and its text are drawn. The getters look a key up in the stored style and hand it to a
 * parser, most with a fallback for when no usable value is found. toDecoration and toTextStyle
 * build on those getters, so a changed fallback shows up in both the single value and the struct.
 * Nothing is stored between calls, so the getters can be called in any order.
 */
#include "emulator/scene/element_style.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "emulator/scene/font_family_resolver.h"
#include "emulator/scene/icon_symbol.h"
#include "emulator/scene/state_helpers.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

ElementStyle::ElementStyle(const Json& style, std::string projectFolder)
    : _style(style), _projectFolder(std::move(projectFolder)) {}

const Json* ElementStyle::_value(std::string_view key) const { return doc::member(_style, key); }

double ElementStyle::_px(std::string_view key, double fallback) const {
  return StateHelpers::parsePx(_value(key), fallback);
}

double ElementStyle::left() const { return _px("left", 0); }
double ElementStyle::top() const { return _px("top", 0); }
double ElementStyle::width() const { return _px("width", 100); }
double ElementStyle::height() const { return _px("height", 100); }
double ElementStyle::borderWidth() const { return _px("border-width", 0); }
double ElementStyle::borderRadius() const { return _px("border-radius", 0); }
double ElementStyle::textOffsetX() const { return _px("text-x", 0); }
double ElementStyle::textOffsetY() const { return _px("text-y", 0); }
double ElementStyle::fontSize() const { return StateHelpers::styleFontLogicalPx(_style); }

double ElementStyle::opacity() const {
  std::string value = doc::textIfPresent(_value("opacity")).value_or("1");
  // A missing value and a text that is no number both end as 1, fully opaque. Numbers outside the
  // range are clamped: "1.7" gives 1 and "-0.2" gives 0.
  return std::clamp(text::parseReal(value).value_or(1.0), 0.0, 1.0);
}

std::optional<Colour> ElementStyle::backgroundColor() const { return doc::colour(_value("background-color")); }
std::optional<Colour> ElementStyle::borderColor() const { return doc::colour(_value("border-color")); }
Colour ElementStyle::textColor() const { return doc::colour(_value("text-color")).value_or(Colour{}); }

std::string ElementStyle::borderStyle() const { return doc::textIfPresent(_value("border-style")).value_or("solid"); }

std::optional<std::string> ElementStyle::text() const {
  auto label = doc::textIfPresent(_value("text"));
  // An empty label counts as none, but one made only of spaces is kept, as nothing is trimmed
  // here.
  if (!label || label->empty()) return std::nullopt;
  return label;
}

std::string ElementStyle::fontFamily() const {
  std::string name = doc::trimmedText(_value("font-family"));
  if (name.empty()) name = "Arial";
  // The default name is resolved too, and a name without a resolution is used as it stands.
  return FontFamilyResolver::resolve(name).value_or(name);
}

std::string ElementStyle::streamUrl() const { return doc::trimmedText(_value("stream-url")); }

std::optional<std::string> ElementStyle::imagePath() const {
  return TextureLayout::resolvePath(_value("image"), _projectFolder);
}

std::optional<std::string> ElementStyle::iconGlyph() const { return IconSymbol::glyph(_style, _projectFolder); }
std::optional<std::string> ElementStyle::iconPath() const { return IconSymbol::imagePath(_style, _projectFolder); }

bool ElementStyle::omitElementBackground() const {
  if (!imagePath()) return false;
  // Only sizes that cover the box (fully or as far as proportions allow) hide the fill.
  std::string size = text::trim(doc::textIfPresent(_value("image-size")).value_or("stretch"));
  // A blank value counts like "stretch", which is also the default for a missing one.
  return size.empty() || size == "stretch" || size == "proportional";
}

BoxDecoration ElementStyle::toDecoration() const {
  BoxDecoration box;
  double width = borderWidth();
  auto colour = borderColor();
  // Width and colour are set together or not at all: a width of 3 without a colour leaves 0, so
  // boxes that look alike also compare equal.
  if (width > 0 && colour) {
    box.borderWidth = width;
    box.borderColour = colour;
  }
  if (!omitElementBackground()) box.fill = backgroundColor();
  box.radius = borderRadius();
  return box;
}

// Names are matched first, then numbers fall into steps: "900" gives 700, "650" gives 600, "350"
// gives 400 and "200" gives 300. Text that is neither, such as "normal", gives 400.
int ElementStyle::fontWeight(const std::string& value) {
  std::string w = text::toLower(text::trim(value));
  if (w == "bold" || w == "700") return 700;
  if (w == "600" || w == "semibold") return 600;
  if (w == "500" || w == "medium") return 500;
  if (w == "300" || w == "light") return 300;
  auto n = text::parseWholeNumber(w);
  if (!n) return 400;
  if (*n >= 700) return 700;
  if (*n >= 600) return 600;
  if (*n >= 500) return 500;
  if (*n <= 300) return 300;
  return 400;
}

TextStyle ElementStyle::toTextStyle() const {
  TextStyle style;
  style.colour = textColor();
  style.family = fontFamily();
  style.size = fontSize();
  style.weight = fontWeight(doc::text(_value("font-weight")));

  std::string fontStyle = text::toLower(doc::trimmedText(_value("font-style")));
  // Any non-empty value decides this, so "normal" sets false, while an empty one leaves it unset.
  if (!fontStyle.empty()) style.italic = text::contains(fontStyle, "italic");

  std::string decoration = text::toLower(doc::trimmedText(_value("text-decoration")));
  if (!decoration.empty() && decoration != "none") {
    // Substring matching lets one value such as "underline line-through" switch on both lines.
    style.underline = text::contains(decoration, "underline");
    style.strikeThrough = text::contains(decoration, "line-through") || text::contains(decoration, "strikethrough");
  }

  // A line height in canvas units becomes a multiple of the font size.
  double lineHeight = doc::pxNumber(_value("line-height"), 0);
  // Needs the size set above: a line height of 21 at size 14 becomes 1.5. The size check avoids
  // dividing by zero, and a height of 0 or less leaves the normal spacing.
  if (lineHeight > 0) style.lineHeight = style.size > 0 ? lineHeight / style.size : lineHeight;
  return style;
}

}  // namespace qen
