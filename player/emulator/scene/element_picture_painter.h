#pragma once

#include <cairo.h>

#include "core/cairo_ptr.h"
#include "emulator/scene/element_style.h"
#include "emulator/scene/layer_cache.h"

namespace qen {

// A rectangle in element coordinates (canvas units).
struct Extent {
  double left = 0, top = 0, right = 0, bottom = 0;
  void add(double l, double t, double r, double b);
};

// Paints the content of a pressable element inside its box, bottom to top:
// decoration, image, icon (picture or glyph) and label. Nothing but the label
// is clipped to the box.
class ElementPicturePainter {
 public:
  // Decoded pictures of the image and icon layers, when loaded.
  struct Layers {
    CairoImage image;
    CairoImage icon;
  };

  // What the painting covers: the box plus any picture or glyph that
  // reaches beyond it.
  static Extent extent(const ElementStyle& style, double width, double height, const Layers& layers);
  // With a layer cache, decorations and labels painted before (same look,
  // size and device placement) are blended in instead of painted again.
  static void paint(cairo_t* cr, const ElementStyle& style, double width, double height, const Layers& layers,
                    LayerCache* layerCache = nullptr);

 private:
  static void _paintImage(cairo_t* cr, const CairoImage& image, const char* prefix, const Json& style, double width,
                          double height);
  static void _paintGlyph(cairo_t* cr, const std::string& glyph, const Json& style, double width, double height);
  static void _paintLabel(cairo_t* cr, const ElementStyle& style, double width, double height);
  static void _paintCachedLabel(cairo_t* cr, const ElementStyle& style, double width, double height,
                                LayerCache& layers);
  static void _paintCachedDecoration(cairo_t* cr, const BoxDecoration& decoration, double width, double height,
                                     LayerCache& layers);
};

}  // namespace qen
