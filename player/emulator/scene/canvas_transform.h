#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace qen {

// Bounds on numbers that come from a document and end up as pixels. A
// document may say "left": "1e300px"; such numbers are bounded in floating
// point before anything converts them to an integer or hands them to Cairo
// (whose path coordinates are 24.8 fixed point, about +-8 million).
namespace geometry {

// Canvas units: farther than any canvas reaches, small enough that sums of
// nested offsets stay finite and exact enough.
constexpr double kMaxUnits = 1e6;
// Device pixels: a picture whose painted area reaches beyond this distance
// from the screen is left out; everything nearer stays inside Cairo's range
// once translated to a picture's origin.
constexpr double kMaxDevicePixels = 4194304;
// Font sizes in canvas units.
constexpr double kMaxFontSize = 4096;
// Text drawn larger than this on the device is left out: FreeType and
// Cairo's glyph caches break on glyphs of hundreds of thousands of pixels
// (and leave the font broken for everyone after), and no screen shows more.
constexpr double kMaxGlyphDevicePixels = 4096;

// A document length in canvas units: not a number gives `fallback`,
// anything else is held within +-kMaxUnits.
inline double units(double v, double fallback = 0) {
  if (std::isnan(v)) return fallback;
  return std::clamp(v, -kMaxUnits, kMaxUnits);
}

// A size in canvas units: 0 .. kMaxUnits.
inline double extent(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, kMaxUnits); }

// Converts to int only after clamping in floating point (not a number gives `lo`).
inline int clampToInt(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return static_cast<int>(v);
}

// The intersection of two rectangles (empty: width or height 0).
inline cairo_rectangle_int_t intersect(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

inline bool isEmpty(const cairo_rectangle_int_t& r) { return r.width <= 0 || r.height <= 0; }

// Whether text of this size (user units of `cr`) can be drawn.
inline bool glyphSizeDrawable(cairo_t* cr, double size) {
  double dx = 0, dy = size;
  cairo_user_to_device_distance(cr, &dx, &dy);
  return std::hypot(dx, dy) <= kMaxGlyphDevicePixels;
}

}  // namespace geometry

// The design canvas scaled uniformly into a widget and centred between black
// bars; positions map back into canvas units by the same transform.
struct CanvasTransform {
  double scale = 1;
  double offsetX = 0;
  double offsetY = 0;

  static CanvasTransform fit(double widgetWidth, double widgetHeight, double canvasWidth, double canvasHeight) {
    CanvasTransform t;
    if (!(canvasWidth > 0) || !(canvasHeight > 0) || !(widgetWidth > 0) || !(widgetHeight > 0)) return t;
    t.scale = std::min(widgetWidth / canvasWidth, widgetHeight / canvasHeight);
    t.offsetX = (widgetWidth - canvasWidth * t.scale) / 2;
    t.offsetY = (widgetHeight - canvasHeight * t.scale) / 2;
    return t;
  }

  double toDeviceX(double x) const { return offsetX + x * scale; }
  double toDeviceY(double y) const { return offsetY + y * scale; }
  double toCanvasX(double x) const { return (x - offsetX) / scale; }
  double toCanvasY(double y) const { return (y - offsetY) / scale; }
};

}  // namespace qen
