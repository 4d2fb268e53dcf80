#pragma once

#include <cairo.h>

#include <memory>

namespace qen {

// A shared, immutable Cairo image (ARGB32, premultiplied). Shared so that a
// layer still drawing it keeps it alive after the cache has let it go.
using CairoImage = std::shared_ptr<cairo_surface_t>;

inline CairoImage adoptCairoImage(cairo_surface_t* surface) {
  return CairoImage(surface, [](cairo_surface_t* s) {
    if (s) cairo_surface_destroy(s);
  });
}

struct CairoDestroy {
  void operator()(cairo_t* cr) const noexcept {
    if (cr) cairo_destroy(cr);
  }
  void operator()(cairo_surface_t* s) const noexcept {
    if (s) cairo_surface_destroy(s);
  }
  void operator()(cairo_region_t* r) const noexcept {
    if (r) cairo_region_destroy(r);
  }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoDestroy>;
using CairoRegionPtr = std::unique_ptr<cairo_region_t, CairoDestroy>;

}  // namespace qen
