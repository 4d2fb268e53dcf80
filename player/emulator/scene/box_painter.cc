/*
 * Turns a box decoration into Cairo fills. Both the fill and the border take their outlines from
 * roundedRectangle(), which only adds to the current path and leaves filling to its caller.
 */
#include "emulator/scene/box_painter.h"

#include <algorithm>
#include <cmath>

namespace qen {

void BoxPainter::setColour(cairo_t* cr, const Colour& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha);
}

void BoxPainter::roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Corners are held to half the shorter side: radius 30 on a 100 by 40 box becomes 20.
  r = std::min({r, w / 2, h / 2});
  if (!(r > 0)) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path, Cairo would draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void BoxPainter::paint(cairo_t* cr, const BoxDecoration& d, double w, double h) {
  if (w <= 0 || h <= 0) return;
  const bool border = d.borderWidth > 0 && d.borderColour;
  if (d.fill) {
    setColour(cr, *d.fill);
    roundedRectangle(cr, 0, 0, w, h, d.radius);
    cairo_fill(cr);
  }
  if (border) {
    // The border is the ring between the outer and the inner outline, filled
    // with the even-odd rule: much cheaper than stroking a rounded path.
    double b = std::min({d.borderWidth, w / 2, h / 2});
    setColour(cr, *d.borderColour);
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    roundedRectangle(cr, 0, 0, w, h, d.radius);
    // With radius 8 and border 3 the inner radius is 5, which keeps the ring equally wide round
    // the corners.
    roundedRectangle(cr, b, b, w - 2 * b, h - 2 * b, std::max(0.0, d.radius - b));
    cairo_fill(cr);
    cairo_restore(cr);
  }
}

}  // namespace qen
