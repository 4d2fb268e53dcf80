#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/scene/canvas_scene.h"
#include "emulator/input/scroll_state.h"
#include "emulator/input/scrolling_element.h"

namespace qen {

class EmulatorCustomSlider;
class EmulatorStreamView;

// Turns the document into a frame's scene: the current page's layer and the
// shown sub-pages' layers above it, each element with its shown state, its
// bounded geometry and what its picture is painted from. Keeps, per node
// slot, what is dear to work out again (style values, sliders, the page
// background shown while a new one loads) and loads the pictures the scene
// names, once each.
class SceneBuilder {
 public:
  using RegisterElement = std::function<void(const std::string& pageId, Json& element)>;

  SceneBuilder(Json& document, CanvasRunner& runner, RegisterElement onRegister, std::function<void()> redraw);
  ~SceneBuilder();
  SceneBuilder(const SceneBuilder&) = delete;
  SceneBuilder& operator=(const SceneBuilder&) = delete;

  // The layers of a frame, bottom to top. Pages are found by reference.
  std::vector<SceneNode> build(const std::optional<std::string>& currentPage, const std::vector<std::string>& subpages,
                               double canvasWidth, double canvasHeight);
  // Builds again, alone, the nodes of page layer elements whose objects are
  // in `changed` (an element inside another one: that one's node), in the
  // scene that the last build made, for a frame in which nothing else of the
  // document changed. False when that cannot stand for a whole build (an
  // element not in that scene or inside a scrolling element, or one whose
  // place in its layer, nodes or slider overlay would change): then the
  // scene is to be built whole, and may have been changed in part.
  bool rebuildElements(std::vector<SceneNode>& scene, std::vector<const Json*> changed);
  // How a node asks for a frame in which only it changed (else: redraw).
  void setSlotRedraw(std::function<void(const std::string& slot)> redrawSlot) { _redrawSlot = std::move(redrawSlot); }
  // Forgets what it keeps for slots that the last frame did not show.
  void keepOnly(const std::unordered_set<std::string>& slots);
  // Device pixels per canvas unit: scroll positions are whole device pixels,
  // so that scrolled pictures move without being painted again.
  void setDeviceScale(double scale) { _deviceScale = scale; }
  // The scrolling elements of the last build; nodes refer to them by index.
  const std::vector<ScrollView>& scrollViews() const { return _scrollViews; }

  // Picture files the last build drew (or waits for).
  const std::vector<std::string>& picturePaths() const { return _picturePaths; }
  bool loadingImages() const { return !_loadingImages.empty(); }
  // Pictures each stream element kept has shown so far (diagnostics).
  std::vector<uint64_t> streamPictureCounts() const;
  // A picture that failed to load is not asked for again.
  bool hasFailed(const std::string& path) const { return _failedImages.contains(path); }
  void markFailed(const std::string& path) { _failedImages.insert(path); }

 private:
  struct Derived;
  // A page layer of the last build.
  struct LayerPlace {
    std::string pageId, layer, layerKey;
    double x = 0, y = 0;
  };
  // Where the last build put a page layer's element, to build it again alone.
  struct Placement {
    size_t index = 0;                               // of its node in the scene
    size_t overlayIndex = static_cast<size_t>(-1);  // of its slider overlay; none: -1
    size_t layer = 0;                               // in _layerPlaces
    size_t position = 0;                            // in its layer's drawing order
    long long zIndex = 0;
  };

  void _buildPageLayer(const Json& page, bool isSubpage, const std::string& layer, double canvasWidth,
                       double canvasHeight, std::vector<SceneNode>& out);
  void _buildSliderOverlays(const std::vector<Json*>& ordered, const std::string& pageId, const std::string& layer,
                            const std::string& pathPrefix, double layerX, double layerY, std::vector<SceneNode>& out);
  static bool _wantsSliderOverlay(const Json& element);
  SceneNode _sliderOverlay(Json& element, const std::string& pageId, const std::string& layer,
                           const std::string& identityPath, double layerX, double layerY);
  void _notePlacement(Json& element, const Placement& placement, const SceneNode& node);
  bool _rebuildOne(std::vector<SceneNode>& scene, Json& element, const Placement& placement);
  void _buildScrollingContent(Json& element, const std::string& layer, const std::string& indexPath, SceneNode& node);
  bool _leaveOut(Json& element, const std::string& pageId, double originX, double originY, const CanvasClip& near);
  bool _buildElement(Json& element, const std::string& pageId, const std::string& layer,
                     const std::string& indexPath, double parentX, double parentY, bool parentTakesTouch,
                     SceneNode& out);
  CairoImage _imageFor(const std::string& path);
  EmulatorStreamView* _streamView(const std::string& slot);
  std::string _projectFolder() const;

  Json& _document;
  CanvasRunner& _runner;
  RegisterElement _onRegister;
  std::function<void()> _redraw;
  std::function<void(const std::string& slot)> _redrawSlot;

  // Where the element being built lies: the clip and the scroll view of the
  // scrolling elements around it, and the pages they show (a page met again
  // inside itself shows nothing).
  struct ScrollNesting {
    std::optional<CanvasClip> clip;
    int view = -1;
    std::vector<std::string> pages;
  };
  ScrollNesting _nesting;
  std::string _layerKey;  // names the page layer being built, whatever its position
  double _deviceScale = 1;
  ScrollPositions _scrollPositions;
  std::vector<ScrollView> _scrollViews;
  std::unordered_set<std::string> _scrollKeysShown;

  // Per slot, the styles of its recent looks, newest first.
  std::unordered_map<std::string, std::vector<Derived>> _derived;
  std::unordered_map<std::string, CairoImage> _shownBackgrounds;
  std::unordered_map<std::string, std::unique_ptr<EmulatorCustomSlider>> _sliders;
  std::unordered_map<std::string, std::unique_ptr<EmulatorStreamView>> _streams;
  std::set<std::string> _loadingImages;
  std::set<std::string> _failedImages;
  std::vector<std::string> _picturePaths;
  // Page layer elements of the last build that can be built again alone,
  // and every element drawn inside one of them, by its outermost one.
  std::vector<LayerPlace> _layerPlaces;
  std::unordered_map<const Json*, Placement> _placements;
  std::unordered_map<const Json*, Json*> _outermost;
  TaskScope _tasks;
  LifeGuard _life;
};

}  // namespace qen
