/*
 * Measures and paints one scene node at a time with cairo, choosing the work by the node's kind.
 * For a pressable node both steps take the picture and icon from the shared image cache. A
 * measurement is kept per slot and reused while the node's content hash stays the same. Painting
 * leaves the context's transform changed, and for a page picture its clip too, so a caller that
 * goes on drawing with the context has to save and restore it around the call.
 */
#include "emulator/scene/scene_painter.h"

#include <algorithm>

#include "core/document.h"
#include "emulator/scene/box_painter.h"
#include "emulator/scene/element_style.h"
#include "emulator/input/emulator_custom_slider.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/input/scrolling_element.h"
#include "emulator/media/emulator_stream_view.h"

namespace qen {

namespace {

// The fill of a page layer: absent gives white, "transparent" none, and text
// that is no colour white.
std::optional<Colour> pageFill(const Json* page) {
  const Json* colour = doc::member(page, "background_color");
  if (!colour) return Colour{255, 255, 255, 1};
  if (auto c = doc::colour(colour)) return c;
  if (doc::trimmedText(colour) == "transparent") return std::nullopt;
  return Colour{255, 255, 255, 1};
}

ElementPicturePainter::Layers layersOf(const SceneNode& node) {
  ElementPicturePainter::Layers layers;
  auto& cache = EmulatorImageCache::instance();
  if (node.imagePath) layers.image = cache.imageForPathSync(*node.imagePath);
  if (node.iconPath) layers.icon = cache.imageForPathSync(*node.iconPath);
  return layers;
}

}  // namespace

std::optional<Colour> ScenePainter::pageFillOf(const Json* page) { return pageFill(page); }

Extent ScenePainter::extent(const SceneNode& node) {
  Extent extent{0, 0, node.width, node.height};
  switch (node.kind) {
    case SceneNode::Kind::pressable: {
      if (!node.elementStyle) break;
      // The size is not compared here, so the content hash has to change with whatever alters the
      // extent. A new look overwrites the slot's single entry.
      auto found = _measured.find(node.slot);
      if (found != _measured.end() && found->second.contentHash == node.contentHash) return found->second.extent;
      extent = ElementPicturePainter::extent(*node.elementStyle, node.width, node.height, layersOf(node));
      _measured[node.slot] = Measured{node.contentHash, extent};
      break;
    }
    case SceneNode::Kind::slider: {
      auto knob = EmulatorCustomSlider::knobRect(*node.element, node.width, node.height);
      extent.add(knob.left, knob.top, knob.right, knob.bottom);
      break;
    }
    default:
      break;
  }
  return extent;
}

void ScenePainter::paint(const SceneNode& node, const CanvasTransform& t, cairo_t* cr, int targetX, int targetY) {
  // The offset is in device pixels, so it comes before the scale. With scale 2, a node at device x
  // 110 and a target at 100, a point 5 units into the node lands on pixel 10 + 5 * 2 = 20.
  cairo_translate(cr, t.toDeviceX(node.x) - targetX, t.toDeviceY(node.y) - targetY);
  cairo_scale(cr, t.scale, t.scale);
  switch (node.kind) {
    case SceneNode::Kind::pageBackground:
      _paintPageBackground(node, cr);
      break;
    case SceneNode::Kind::pressable:
      if (node.elementStyle)
        ElementPicturePainter::paint(cr, *node.elementStyle, node.width, node.height, layersOf(node), &_layerCache);
      break;
    case SceneNode::Kind::slider:
      if (node.slider) node.slider->paint(cr, node.width, node.height, *node.element);
      break;
    case SceneNode::Kind::stream:
      if (node.stream && node.elementStyle) {
        node.stream->paint(cr, *node.elementStyle, node.width, node.height);
        break;
      }
      // Without a view or a style the stream is drawn like a scrolling element: its plain box, or
      // nothing when the style is what is absent.
      [[fallthrough]];
    case SceneNode::Kind::scrolling:
      if (node.elementStyle) BoxPainter::paint(cr, node.elementStyle->toDecoration(), node.width, node.height);
      break;
    case SceneNode::Kind::scrollBar:
      ScrollingElement::paintBar(cr, node.barAxis, node.width, node.height);
      break;
    case SceneNode::Kind::sliderOverlay:
      break;
  }
}

void ScenePainter::_paintPageBackground(const SceneNode& node, cairo_t* cr) {
  if (auto fill = pageFill(node.page)) {
    BoxPainter::setColour(cr, *fill);
    cairo_rectangle(cr, 0, 0, node.width, node.height);
    cairo_fill(cr);
  }
  if (!node.backgroundImage) return;
  int iw = cairo_image_surface_get_width(node.backgroundImage.get());
  int ih = cairo_image_surface_get_height(node.backgroundImage.get());
  // Keeps zero out of the divisions and the scale below; the negated comparisons also turn away
  // NaN sizes.
  if (iw <= 0 || ih <= 0 || !(node.width > 0) || !(node.height > 0)) return;
  cairo_rectangle(cr, 0, 0, node.width, node.height);
  cairo_clip(cr);
  // Stretches the picture over the whole page without keeping its proportions: 400 x 300 on an 800
  // x 480 page is scaled by 2 and 1.6.
  cairo_scale(cr, node.width / iw, node.height / ih);
  cairo_set_source_surface(cr, node.backgroundImage.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Repeats the edge pixels outwards, so that filtering at the border does not blend in
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
}

void ScenePainter::clear() {
  _layerCache.clear();
  _measured.clear();
}

void ScenePainter::keepOnly(const std::unordered_set<std::string>& slots) {
  std::erase_if(_measured, [&](const auto& kv) { return !slots.contains(kv.first); });
}

}  // namespace qen
