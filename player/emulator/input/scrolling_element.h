#pragma once

#include <cairo.h>

#include <memory>
#include <optional>
#include <string>

#include "core/document.h"
#include "emulator/input/scroll_state.h"

namespace qen {

// What a scrolling element's attributes ask for.
struct ScrollingSettings {
  std::string reference;  // "SubPage Show", trimmed: the page shown as content
  bool horizontal = false;
  bool vertical = true;
  bool bars = true;  // "Scrollbar Visible" is not "0"
};

// A scrolling element as drawn in one frame: its box (canvas units,
// absolute, before any enclosing clip), its content's size and where it is
// scrolled to.
struct ScrollView {
  std::string key;
  std::shared_ptr<ScrollState> state;
  int parent = -1;  // the enclosing scrolling element's view in the frame
  double x = 0, y = 0, width = 0, height = 0;
  double contentWidth = 0, contentHeight = 0;
  bool horizontal = false, vertical = true, bars = true;
  // Takes touches ("Touch" not "0"). A disabled list still scrolls: only
  // its rows decide whether they press.
  bool takesTouch = true;

  // How far the content scrolls along each axis (0: it does not).
  double rangeX() const;
  double rangeY() const;
  double range(char axis) const { return axis == 'x' ? rangeX() : rangeY(); }
};

// A scroll bar's touch area (canvas units, absolute) and the thumb drawn
// along its outer edge.
struct ScrollBarPlace {
  double x = 0, y = 0, width = 0, height = 0;
  // How far the thumb travels over the whole scroll range.
  double travel = 0;
};

// The scrolling element's reading of the document and its scroll bars.
class ScrollingElement {
 public:
  // Drawn thickness, distance from the box's edge, the width of the strip
  // that takes a finger, and the shortest thumb (canvas units).
  static constexpr double kBarThickness = 6;
  static constexpr double kBarInset = 3;
  static constexpr double kBarGrab = 24;
  static constexpr double kMinThumb = 32;

  static ScrollingSettings settingsOf(const Json& element);
  // The content page's size: its `width` and `height` numbers (default 100),
  // bounded like every document length.
  static double contentWidth(const Json& page);
  static double contentHeight(const Json& page);

  // The bar of `axis` ('x' or 'y') at the view's present position; none when
  // bars are off or the content does not scroll that way.
  static std::optional<ScrollBarPlace> bar(const ScrollView& view, char axis);
  // Paints a bar's thumb in its touch area of width x height (user units).
  static void paintBar(cairo_t* cr, char axis, double width, double height);
};

}  // namespace qen
