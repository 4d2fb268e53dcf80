#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qen {

// One step of replaying a frame: draw a picture (with an opacity), fill a
// plain opaque colour (`key` holds its RGB), or open / close an opacity group
// around an element with its children.
struct DrawOp {
  enum class Kind { picture, solid, pushGroup, popGroup } kind = Kind::picture;
  std::string identity;
  size_t key = 0;
  cairo_surface_t* surface = nullptr;
  cairo_rectangle_int_t bounds{};
  double alpha = 1;
  bool operator==(const DrawOp& o) const {
    return kind == o.kind && identity == o.identity && key == o.key && bounds.x == o.bounds.x &&
           bounds.y == o.bounds.y && bounds.width == o.bounds.width && bounds.height == o.bounds.height &&
           alpha == o.alpha;
  }
};

// Turns a frame's steps into pixels: finds what changed since the previous
// frame and repaints only that area of the backing picture.
class FrameCompositor {
 public:
  // The device area that differs between two frames: the old and new places
  // of every picture that changed, or the whole viewport when the frames
  // have another shape (elements shown, hidden, reordered) or `full` is set.
  static std::vector<cairo_rectangle_int_t> damageBetween(const std::vector<DrawOp>& before,
                                                          const std::vector<DrawOp>& now, bool full, int width,
                                                          int height);
  // Repaints the damaged area of `backing` (black, then every step).
  static void repaint(cairo_surface_t* backing, const std::vector<DrawOp>& ops,
                      const std::vector<cairo_rectangle_int_t>& damage);
};

}  // namespace qen
