#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qen {

// One step of replaying a frame: draw a node's pixels (with an opacity), fill
// a plain opaque colour (`key` holds its RGB), or open / close an opacity
// group around an element with its children. Bounds are device pixels, kept
// within the screen (plus a small margin) by whoever makes the step.
struct DrawOp {
  enum class Kind { picture, solid, pushGroup, popGroup } kind = Kind::picture;
  std::string identity;  // unique in the frame
  size_t key = 0;        // what the pixels are painted from
  cairo_rectangle_int_t bounds{};
  double alpha = 1;
  size_t item = 0;  // the maker's own index for the node
  // Only this device rectangle of the step is drawn (a scrolled view's box).
  bool clipped = false;
  cairo_rectangle_int_t clip{};
  // Picture steps: its pixels cover all of `bounds`, fully opaque, so that
  // nothing beneath it there needs drawing.
  bool opaque = false;

  // What the step can change on the screen.
  cairo_rectangle_int_t visibleBounds() const;
  bool operator==(const DrawOp& o) const {
    return kind == o.kind && identity == o.identity && key == o.key && sameRect(bounds, o.bounds) &&
           alpha == o.alpha && clipped == o.clipped && (!clipped || sameRect(clip, o.clip)) && opaque == o.opaque;
  }

 private:
  static bool sameRect(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  }
};

// A picture's pixels for a step: the surface's top-left pixel lies at device
// position (x, y). No surface: nothing to draw.
struct FramePixels {
  cairo_surface_t* surface = nullptr;
  int x = 0;
  int y = 0;
};

// Turns a frame's steps into pixels: finds what changed since the previous
// frame and repaints only that area of the backing picture.
class FrameCompositor {
 public:
  // Pixels of the picture step `op` (an index into the steps) covering at
  // least `needed`; valid until the next call.
  using PixelSource = std::function<FramePixels(size_t op, const cairo_rectangle_int_t& needed)>;

  // The device area that differs between two frames: the old and new places
  // of every step that changed, came or went (steps are matched by
  // identity), or the whole viewport when steps changed their order, an
  // opacity group changed, or `full` is set.
  static std::vector<cairo_rectangle_int_t> damageBetween(const std::vector<DrawOp>& before,
                                                          const std::vector<DrawOp>& now, bool full, int width,
                                                          int height);
  // Repaints the damaged area of `backing` (black, then every step; only
  // the steps from the last opaque picture that covers all of it, when one does).
  static void repaint(cairo_surface_t* backing, const std::vector<DrawOp>& ops,
                      const std::vector<cairo_rectangle_int_t>& damage, const PixelSource& pixels);
};

}  // namespace qen
