#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "emulator/scene/element_style.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

// The one place where the emulator lays out text. Everything is in canvas
// units: a font size of 20 is 20 units whatever the device scale of the
// target, the screen's DPI or the desktop's text-size setting, so a page lays
// out the same in a full-screen window and in a small thumbnail. Main thread
// only (the Pango context is shared).
class TextPainter {
 public:
  // Extents of a laid-out text in canvas units, relative to the layout's origin.
  struct Extents {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
  };

  // The shared context every layout is made in: hinting off and unrounded
  // glyph positions, so that metrics scale linearly with the device scale.
  static PangoContext* context();

  // The font of a text style (absolute size in canvas units).
  static PangoFontDescription* newFontDescription(const TextStyle& style);

  // Lays out `text` in `style`, its lines aligned by `align` within the text
  // block. Without a wrap width (or one of 0 or less) only hard line breaks
  // start new lines and the block is as wide as the longest line. With one,
  // a text that fits stays as it is; a longer one breaks at the wrap width
  // (between words, inside a word that alone is too long) and the block is
  // then the wrap width wide. The caller places the block (see blockSize).
  // Only the part of the text that a box of the wrap width by `boxHeight`
  // can show is laid out (see visiblePart).
  static GObjectPtr<PangoLayout> createLayout(const std::string& text, const TextStyle& style,
                                              std::optional<double> wrapWidth = std::nullopt,
                                              TextAlign align = TextAlign::left,
                                              std::optional<double> boxHeight = std::nullopt);

  // The beginning of `text` that is laid out in a box of `width` by `height`
  // canvas units (either may be unknown), so that any text is laid out in
  // bounded time: at most as many characters as cells of a quarter of the
  // font size wide and the font size high fit the box (which no real glyph is
  // narrower than, so a text that fits is kept whole), at most as many lines
  // as fit it, and no unbreakable word so long that breaking it inside costs
  // more than a screenful (the text layout engine breaks such a word in time
  // that grows with the square of its length). Cut at a character boundary,
  // never inside a grapheme cluster.
  static std::string_view visiblePart(std::string_view text, const TextStyle& style, std::optional<double> width,
                                      std::optional<double> height);

  // A single line, left to right, never wrapped (icon glyphs); at most a few
  // thousand characters of it.
  static GObjectPtr<PangoLayout> createSingleLineLayout(const std::string& text, const TextStyle& style);

  // The logical (not inked) extents of a layout.
  static Extents logicalExtents(PangoLayout* layout);
  static std::pair<double, double> logicalSize(PangoLayout* layout);
  // The text block of a layout made by createLayout, whose top-left corner is
  // the layout's origin: the lines' logical extents plus any room that the
  // alignment leaves beside them.
  static std::pair<double, double> blockSize(PangoLayout* layout);

  // Draws the layout with its origin at (x, y); its logical extents may start
  // off the origin (see logicalExtents).
  static void paint(cairo_t* cr, PangoLayout* layout, const Colour& colour, double x, double y);

  // Draws a one-line glyph in `style` scaled uniformly to fit the rectangle
  // (x, y, width, height) and centred in it. Nothing is clipped here.
  static void paintGlyphFitted(cairo_t* cr, const std::string& glyph, const TextStyle& style, double x, double y,
                               double width, double height);

  static void setSourceColour(cairo_t* cr, const Colour& colour);

 private:
  static void _applyStyle(PangoLayout* layout, const TextStyle& style);
};

}  // namespace qen
