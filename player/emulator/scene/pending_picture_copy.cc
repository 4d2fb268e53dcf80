/*
 * Lets a picture that was just shown stand in for part of the backing until that part is needed.
 * takeOver picks the picture from a frame's drawing steps, present shows it together with the
 * backing, and settle or copyInto then bring the backing up to date or let the picture go. While a
 * picture is held, the backing is stale within _area, so settle has to come before further damage
 * is painted.
 */
#include "emulator/scene/pending_picture_copy.h"

#include "emulator/scene/canvas_transform.h"

namespace qen {

namespace {

bool contains(const cairo_rectangle_int_t& outer, const cairo_rectangle_int_t& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

bool PendingPictureCopy::takeOver(const std::vector<DrawOp>& ops, const std::vector<cairo_rectangle_int_t>& damage,
                                  const PlainPixels& plainOf) {
  if (damage.size() != 1) return false;
  const cairo_rectangle_int_t& area = damage.front();
  const DrawOp* top = nullptr;
  // A picture inside a group still goes through the group's own blending, so only one at depth 0
  // reaches the backing as it is.
  int depth = 0;
  for (const DrawOp& op : ops) {
    if (op.kind == DrawOp::Kind::pushGroup) ++depth;
    if (op.kind == DrawOp::Kind::popGroup) --depth;
    if (op.kind != DrawOp::Kind::picture && op.kind != DrawOp::Kind::solid) continue;
    const cairo_rectangle_int_t seen = op.visibleBounds();
    if (op.kind == DrawOp::Kind::picture && op.opaque && op.alpha >= 1 && depth == 0 && contains(seen, area))
      top = &op;
    else if (top && !geometry::isEmpty(geometry::intersect(seen, area)))
      top = nullptr;  // drawn over it
  }
  if (!top) return false;
  const FramePixels plain = plainOf(*top);
  if (!plain.surface) return false;
  _picture.reset(cairo_surface_reference(plain.surface));
  _x = plain.x;
  _y = plain.y;
  _area = area;
  return true;
}

void PendingPictureCopy::settle(cairo_surface_t* backing, const std::vector<cairo_rectangle_int_t>& damage) {
  if (!_picture) return;
  // One rectangle must cover the area alone; two that cover it only together lead to a copy.
  for (const auto& r : damage)
    if (contains(r, _area)) {
      drop();
      return;
    }
  copyInto(backing);
}

void PendingPictureCopy::copyInto(cairo_surface_t* backing) {
  if (!_picture) return;
  if (backing) {
    CairoPtr cr(cairo_create(backing));
    cairo_rectangle(cr.get(), _area.x, _area.y, _area.width, _area.height);
    cairo_clip(cr.get());
    // SOURCE replaces the old pixels, alpha included, instead of blending with them.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), _picture.get(), _x, _y);
    cairo_paint(cr.get());
    cr.reset();
    cairo_surface_flush(backing);
  }
  drop();
}

void PendingPictureCopy::present(cairo_t* cr, cairo_surface_t* backing, int width, int height) const {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (!_picture) {
    cairo_set_source_surface(cr, backing, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return;
  }
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  // With the clip wholly inside the pending area, the backing is not drawn at all.
  if (x0 < _area.x || y0 < _area.y || x1 > _area.x + _area.width || y1 > _area.y + _area.height) {
    // The backing everywhere but the pending area.
    cairo_save(cr);
    // Where both rectangles overlap, even-odd counts two crossings and leaves the overlap out of
    // the clip.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_rectangle(cr, _area.x, _area.y, _area.width, _area.height);
    cairo_clip(cr);
    cairo_set_source_surface(cr, backing, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_rectangle(cr, _area.x, _area.y, _area.width, _area.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, _picture.get(), _x, _y);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace qen
