#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>

#include "core/cairo_ptr.h"

namespace qen {

// Painted layers of elements (box decorations, labels), shared by all
// elements of a canvas and keyed by everything they are painted from,
// including their fraction of a device pixel. Many elements look alike, and an
// element that changes state usually keeps its label: painting such a layer
// again is replaced by one blend. Only small layers are kept: a large one is
// seldom alike another and is about as dear to blend as to paint.
class LayerCache {
 public:
  // Layers of more than `maxLayerPixels` are painted straight, never kept.
  explicit LayerCache(size_t maxBytes = 16u << 20, size_t maxLayerPixels = 256 * 256)
      : _maxBytes(maxBytes), _maxLayerPixels(maxLayerPixels) {}

  // Blends the layer painted by `paint` (in the current user space of `cr`)
  // for the local rectangle (x, y, width, height) grown by one device pixel;
  // `key` identifies what `paint` draws. Nothing outside that area is drawn.
  void blend(cairo_t* cr, size_t key, double x, double y, double width, double height,
             const std::function<void(cairo_t*)>& paint);
  void clear();
  size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    CairoSurfacePtr surface;
    size_t bytes = 0;
    std::list<size_t>::iterator position;
  };
  cairo_surface_t* _find(size_t key);
  cairo_surface_t* _put(size_t key, CairoSurfacePtr surface);

  std::unordered_map<size_t, Entry> _entries;
  std::list<size_t> _order;  // least recently used first
  size_t _bytes = 0;
  size_t _maxBytes;
  size_t _maxLayerPixels;
};

}  // namespace qen
