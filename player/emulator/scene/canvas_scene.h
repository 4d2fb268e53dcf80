#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"

namespace qen {

class ElementStyle;
class EmulatorCustomSlider;
class EmulatorStreamView;

// A rectangle in canvas units (absolute) that a node is clipped to.
struct CanvasClip {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  CanvasClip intersect(const CanvasClip& o) const {
    CanvasClip c{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    c.x1 = std::max(c.x0, c.x1);
    c.y1 = std::max(c.y0, c.y1);
    return c;
  }
};

// One drawn thing of a frame: a page layer's background, an element (with its
// children above it) or a slider's touch overlay. Geometry in canvas units,
// absolute (already offset by the page layer and parents) and bounded (no
// document number reaches beyond geometry::kMaxUnits).
struct SceneNode {
  enum class Kind { pageBackground, pressable, slider, sliderOverlay, stream, scrolling, scrollBar };

  Kind kind = Kind::pressable;
  std::string identity;  // stable across redraws: "emu-<page id>-<index path>"
  // Unique in the frame: the layer's position and the identity (two layers
  // may give the same identity). Every per-node cache is keyed by it.
  std::string slot;
  std::string pageId;
  Json* element = nullptr;         // the element in the document (none for backgrounds)
  const Json* style = nullptr;     // the shown state's style object (may be null: empty style)
  double x = 0, y = 0, width = 0, height = 0;
  double opacity = 1;              // applies to the node with its children
  bool takesTouch = false;         // receives touches at all (else they pass through)
  bool enabled = true;
  size_t contentHash = 0;          // changes whenever the picture would change
  // Inside a scrolling element: the visible part of its box. Nothing of the
  // node is drawn, and no touch taken, outside it.
  std::optional<CanvasClip> clip;
  // The innermost scrolling element the node lies in (a scrolling element
  // and its scroll bars: the one it is), as an index into the frame's scroll
  // views; -1 for none.
  int scrollView = -1;
  char barAxis = 0;  // scroll bars: 'x' or 'y'

  // What the picture is painted from, beyond the style object.
  std::shared_ptr<const ElementStyle> elementStyle;  // elements
  std::optional<std::string> imagePath;              // pressable elements' picture files
  std::optional<std::string> iconPath;
  EmulatorCustomSlider* slider = nullptr;            // sliders; lives as long as the slot is shown
  EmulatorStreamView* stream = nullptr;              // stream elements; likewise
  const Json* page = nullptr;      // page background: the page object
  CairoImage backgroundImage;      // page background picture, when loaded
  std::vector<SceneNode> children;
};

}  // namespace qen
