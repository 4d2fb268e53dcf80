#pragma once

#include <cairo.h>

#include "core/document.h"
#include "emulator/scene/element_style.h"

namespace qen {

// Paints an element's box decoration: fill, then a solid border inside the
// box, both with rounded corners.
class BoxPainter {
 public:
  static void paint(cairo_t* cr, const BoxDecoration& decoration, double width, double height);
  static void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius);
  static void setColour(cairo_t* cr, const Colour& colour);
};

}  // namespace qen
