#pragma once

#include <cairo.h>

#include <functional>
#include <vector>

#include "core/cairo_ptr.h"
#include "emulator/scene/frame_compositor.h"

namespace qen {

// An area of a canvas's backing picture whose pixels are those of a video
// picture that was only shown, not yet copied in: a frame in which nothing
// but that picture changed then costs one copy (picture to window) instead
// of two (picture to backing, backing to window). The copy into the backing
// is made before anything else reads or paints the backing there.
class PendingPictureCopy {
 public:
  // The pixels a picture step is taken from as they are (none: painted).
  using PlainPixels = std::function<FramePixels(const DrawOp&)>;

  // After a frame's damage is known: takes over the damage when it is one
  // rectangle covered by an opaque plain picture with nothing drawn over it
  // there. Returns whether it did (the backing is then not repainted).
  bool takeOver(const std::vector<DrawOp>& ops, const std::vector<cairo_rectangle_int_t>& damage,
                const PlainPixels& plainOf);
  // Before `damage` is repainted: a pending area that it does not cover
  // whole is copied into `backing` now, one that it covers is dropped.
  void settle(cairo_surface_t* backing, const std::vector<cairo_rectangle_int_t>& damage);
  // Copies the pending area into `backing` (if any).
  void copyInto(cairo_surface_t* backing);
  void drop() { *this = {}; }
  bool pending() const { return _picture != nullptr; }

  // Shows the backing (`width` by `height`) on `cr` within its clip, the
  // pending area straight from its picture.
  void present(cairo_t* cr, cairo_surface_t* backing, int width, int height) const;

 private:
  CairoSurfacePtr _picture;  // a reference: the player may drop it meanwhile
  int _x = 0, _y = 0;        // where its top-left pixel lies
  cairo_rectangle_int_t _area{};
};

}  // namespace qen
