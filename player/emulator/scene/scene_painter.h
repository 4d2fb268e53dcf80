#pragma once

#include <cairo.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "emulator/scene/canvas_scene.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/element_picture_painter.h"
#include "emulator/scene/layer_cache.h"

namespace qen {

// Paints one node of a scene (without its children) and tells what its
// painting covers. Decorations and labels that look alike are painted once
// and blended in (a layer cache).
class ScenePainter {
 public:
  // What the node's painting covers, in canvas units relative to its
  // top-left corner; measured once per look.
  Extent extent(const SceneNode& node);
  // Paints the node onto `cr`, whose target's top-left pixel lies at device
  // position (targetX, targetY).
  void paint(const SceneNode& node, const CanvasTransform& t, cairo_t* cr, int targetX, int targetY);

  // The fill of a page layer: absent gives white, "transparent" none, and
  // text that is no colour white.
  static std::optional<Colour> pageFillOf(const Json* page);

  // Another scale: painted layers no longer fit.
  void clear();
  // Forgets measurements of slots that the last frame did not show.
  void keepOnly(const std::unordered_set<std::string>& slots);

 private:
  struct Measured {
    size_t contentHash = 0;
    Extent extent;
  };
  static void _paintPageBackground(const SceneNode& node, cairo_t* cr);

  LayerCache _layerCache;
  std::unordered_map<std::string, Measured> _measured;  // by slot
};

}  // namespace qen
