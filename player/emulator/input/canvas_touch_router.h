#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/scene/canvas_scene.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/scene_builder.h"
#include "emulator/input/scroll_touch_router.h"
#include "emulator/input/slider_touch_overlay.h"

namespace qen {

// Routes the pointers on the canvas to what was drawn under them: touches on
// elements run their press and release action lists, touches on sliders
// drag them (one SliderTouchOverlay per shown slider), and drags and wheel
// turns inside scrolling elements scroll them. It hit-tests the nodes of the
// last scene the canvas drew, in paint order (the topmost takes the touch).
class CanvasTouchRouter {
 public:
  enum class PointerKind { touch, mouse };

  // `builder` holds the scrolling elements of the scene; `transform` gives
  // the canvas's current placement on the device; `redraw` asks for a frame.
  CanvasTouchRouter(CanvasRunner& runner, const SceneBuilder& builder, std::function<CanvasTransform()> transform,
                    std::function<void()> redraw);
  CanvasTouchRouter(const CanvasTouchRouter&) = delete;
  CanvasTouchRouter& operator=(const CanvasTouchRouter&) = delete;

  // A frame showed a new scene: its nodes in paint order (they must live
  // until the next call), and the slots it showed.
  void sceneShown(std::vector<const SceneNode*> paintOrder, const std::unordered_set<std::string>& shownSlots);

  // Device coordinates. Returns whether an element took the pointer.
  bool pointerDown(long pointerId, double x, double y, PointerKind kind, int button);
  // Only a pointer that a slider took moves anything.
  void pointerMove(long pointerId, double x, double y);
  void pointerUp(long pointerId);
  void pointerCancel(long pointerId);
  // A wheel or trackpad turn at a device position, in canvas units: scrolls
  // the innermost scrolling element there that can move that way.
  bool scrollBy(double x, double y, double dx, double dy);
  // The element that would take a touch at a device position.
  Json* elementAt(double x, double y) const;
  // Where the scrolling element drawn under this identity is scrolled to
  // (canvas units), if it is shown with content.
  std::optional<std::pair<double, double>> scrollPosition(const std::string& identity) const;
  // Milliseconds that a press inside a scrolling element waits to see
  // whether the pointer scrolls instead.
  unsigned scrollPressDelayMs() const { return _scrollTouch.pressDelayMs(); }
  // The touch overlay of the slider drawn under this identity, if shown.
  const SliderTouchOverlay* sliderOverlay(const std::string& identity) const;

 private:
  // Who took a pointer: a pressable element, a slider's overlay (by slot),
  // or nothing that reacts (a disabled element, a press it did not accept).
  struct PointerState {
    Json* element = nullptr;
    std::string overlaySlot;
    bool pressed = false;  // the element's press steps ran
  };
  struct ShownOverlay {
    std::unique_ptr<SliderTouchOverlay> overlay;
    double x = 0, y = 0;  // the overlay's top-left corner, canvas units
  };

  void _updateOverlays(const std::unordered_set<std::string>& shownSlots);
  const SceneNode* _hitTest(double canvasX, double canvasY) const;
  bool _watchForScroll(long pointerId, const SceneNode& node, double canvasX, double canvasY);
  void _pressNow(long pointerId);
  std::vector<std::weak_ptr<ScrollState>> _scrollsAround(const SceneNode& node) const;
  ShownOverlay* _overlayOf(const PointerState& state);
  void _press(Json* element);
  void _release(Json* element);
  Task<void> _pressHandling(Json* element);
  Task<void> _releaseHandling(Json* element);
  Task<void> _runElementList(Json* element, const char* listKey);

  CanvasRunner& _runner;
  const SceneBuilder& _builder;
  std::function<CanvasTransform()> _transform;
  std::function<void()> _redraw;

  std::vector<const SceneNode*> _hitOrder;  // paint order
  std::map<long, PointerState> _pointers;
  ScrollTouchRouter _scrollTouch;
  double _touchSlopPx = 10;
  std::unordered_map<std::string, ShownOverlay> _overlays;  // by slot
  TaskScope _tasks;
  LifeGuard _life;
};

}  // namespace qen
