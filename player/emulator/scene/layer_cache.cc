#include "emulator/scene/layer_cache.h"

#include <pixman.h>

#include <cmath>

namespace qen {

namespace {
// Device offsets beyond this are painted straight (pixman's coordinates).
constexpr double kMaxOffset = 1 << 22;
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
}  // namespace

void LayerCache::blend(cairo_t* cr, size_t key, double x, double y, double width, double height,
                       const std::function<void(cairo_t*)>& paint) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double dx = x, dy = y;
  cairo_user_to_device(cr, &dx, &dy);
  const double w = std::ceil(width * m.xx) + 3, h = std::ceil(height * m.yy) + 3;
  // A large layer (or one whose numbers are out of all range) is painted
  // straight: it is seldom alike another, and keeping it costs more than
  // painting it. Cairo clips it to the target.
  if (!(w * h <= static_cast<double>(_maxLayerPixels)) || !(std::fabs(dx) <= kMaxOffset) ||
      !(std::fabs(dy) <= kMaxOffset)) {
    if (w > 0 && h > 0) paint(cr);
    return;
  }
  int ix = static_cast<int>(std::floor(dx)) - 1, iy = static_cast<int>(std::floor(dy)) - 1;
  int iw = static_cast<int>(w), ih = static_cast<int>(h);
  // Painted for this scale and fraction of a pixel, a layer fits any
  // whole-pixel position.
  std::hash<double> hd;
  for (double v : {m.xx, m.yy, dx - ix, dy - iy, width, height}) key = mix(key, hd(v));

  cairo_surface_t* surface = _find(key);
  if (!surface) {
    CairoSurfacePtr fresh(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih));
    if (cairo_surface_status(fresh.get()) != CAIRO_STATUS_SUCCESS) {
      paint(cr);  // no memory for a layer: painted straight
      return;
    }
    CairoPtr lc(cairo_create(fresh.get()));
    cairo_matrix_t shifted = m;
    shifted.x0 -= ix;
    shifted.y0 -= iy;
    cairo_set_matrix(lc.get(), &shifted);
    paint(lc.get());
    lc.reset();
    cairo_surface_flush(fresh.get());
    surface = _put(key, std::move(fresh));
  }
  // Onto a plain image target (an element's picture) pixman blends in one
  // call; anything else (clipped, a group) goes through Cairo.
  cairo_surface_t* target = cairo_get_target(cr);
  double clipX0, clipY0, clipX1, clipY1;
  cairo_clip_extents(cr, &clipX0, &clipY0, &clipX1, &clipY1);
  bool unclipped = cairo_get_group_target(cr) == target &&
                   cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
                   cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32;
  if (unclipped) {
    double w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    cairo_user_to_device(cr, &clipX0, &clipY0);
    cairo_user_to_device(cr, &clipX1, &clipY1);
    unclipped = clipX0 <= 0 && clipY0 <= 0 && clipX1 >= w && clipY1 >= h;
  }
  if (unclipped) {
    cairo_surface_flush(target);
    auto view = [](cairo_surface_t* s) {
      return pixman_image_create_bits(PIXMAN_a8r8g8b8, cairo_image_surface_get_width(s),
                                      cairo_image_surface_get_height(s),
                                      reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s)),
                                      cairo_image_surface_get_stride(s));
    };
    pixman_image_t* src = view(surface);
    pixman_image_t* dst = view(target);
    pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, ix, iy, iw, ih);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    cairo_surface_mark_dirty(target);
    return;
  }
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, surface, ix, iy);
  cairo_paint(cr);
  cairo_restore(cr);
}

cairo_surface_t* LayerCache::_find(size_t key) {
  auto it = _entries.find(key);
  if (it == _entries.end()) return nullptr;
  _order.splice(_order.end(), _order, it->second.position);
  return it->second.surface.get();
}

cairo_surface_t* LayerCache::_put(size_t key, CairoSurfacePtr surface) {
  size_t bytes = static_cast<size_t>(cairo_image_surface_get_stride(surface.get())) *
                 static_cast<size_t>(cairo_image_surface_get_height(surface.get()));
  while (_bytes + bytes > _maxBytes && !_order.empty()) {
    auto oldest = _entries.find(_order.front());
    _bytes -= oldest->second.bytes;
    _entries.erase(oldest);
    _order.pop_front();
  }
  _order.push_back(key);
  Entry& entry = _entries[key];
  entry.surface = std::move(surface);
  entry.bytes = bytes;
  entry.position = std::prev(_order.end());
  _bytes += bytes;
  return entry.surface.get();
}

void LayerCache::clear() {
  _entries.clear();
  _order.clear();
  _bytes = 0;
}

}  // namespace qen
