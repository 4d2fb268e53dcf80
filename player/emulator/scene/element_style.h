#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// Fill, border and corner radius of an element's box. A border is drawn only
// when `borderColour` is set and `borderWidth` is above 0, always solid and
// inside the box.
struct BoxDecoration {
  std::optional<Colour> fill;
  double borderWidth = 0;
  std::optional<Colour> borderColour;
  double radius = 0;
  bool operator==(const BoxDecoration&) const = default;
};

// How a label (or a glyph icon) is drawn. An empty family means the default one.
struct TextStyle {
  Colour colour;
  std::string family;
  double size = 14;
  int weight = 400;               // 300, 400, 500, 600 or 700
  std::optional<bool> italic;     // none: not set by the style
  bool underline = false;
  bool strikeThrough = false;
  std::optional<double> lineHeight;  // multiple of `size`; none: normal
  bool operator==(const TextStyle&) const = default;
};

// Typed, read-only view of one state's style object. It keeps its own copy of
// the style (the canvas may change the document while a frame still uses it)
// and reads every value afresh; nothing here fails on bad content.
class ElementStyle {
 public:
  ElementStyle(const Json& style, std::string projectFolder);

  const Json& style() const { return _style; }
  const std::string& projectFolder() const { return _projectFolder; }

  double left() const;
  double top() const;
  double width() const;
  double height() const;
  double opacity() const;  // 0..1
  double borderWidth() const;
  double borderRadius() const;
  double textOffsetX() const;
  double textOffsetY() const;
  double fontSize() const;

  std::optional<Colour> backgroundColor() const;
  std::optional<Colour> borderColor() const;
  Colour textColor() const;  // black when the style has none

  std::string borderStyle() const;
  std::optional<std::string> text() const;  // none when there is no label
  std::string fontFamily() const;           // through the project's font aliases
  std::string streamUrl() const;

  std::optional<std::string> imagePath() const;  // existing file only
  std::optional<std::string> iconGlyph() const;
  std::optional<std::string> iconPath() const;   // existing file only

  // True when the image covers the box, so no fill is drawn behind it.
  bool omitElementBackground() const;

  BoxDecoration toDecoration() const;
  TextStyle toTextStyle() const;

  // The label weight for a "font-weight" text.
  static int fontWeight(const std::string& value);

 private:
  const Json* _value(std::string_view key) const;
  double _px(std::string_view key, double fallback) const;

  Json _style;
  std::string _projectFolder;
};

}  // namespace qen
