/*
 * Turns pointer events on the design canvas into element presses and releases, list scrolling and
 * slider drags. sceneShown supplies the frame's nodes; a pointer going down is then converted to
 * canvas units, matched to the topmost node and remembered by its id, and later moves, lifts and
 * cancels look that record up. Scroll handling sees each event first, because a drag inside a list
 * may take back or delay a press. Presses and releases write their state into the element's JSON,
 * then start its action lists as tasks. Slider overlays outlive single frames and are found by
 * slot, so a drag survives a rebuilt scene.
 */
#include "emulator/input/canvas_touch_router.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/settings.h"

namespace qen {

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CanvasTouchRouter::CanvasTouchRouter(CanvasRunner& runner, const SceneBuilder& builder,
                                     std::function<CanvasTransform()> transform, std::function<void()> redraw)
    : _runner(runner),
      _builder(builder),
      _transform(std::move(transform)),
      _redraw(std::move(redraw)),
      _scrollTouch([this] { _redraw(); }) {
  // Kept in device pixels; _watchForScroll converts it at the scale in force when a pointer goes
  // down.
  _touchSlopPx = static_cast<double>(settings::integer("scroll_touch_slop_px", 10, 1, 500));
}

// The node pointers are kept until the next call, so the scene they point into must live that
// long.
void CanvasTouchRouter::sceneShown(std::vector<const SceneNode*> paintOrder,
                                   const std::unordered_set<std::string>& shownSlots) {
  _hitOrder = std::move(paintOrder);
  // Has to follow the assignment above, since it walks the new _hitOrder.
  _updateOverlays(shownSlots);
}

// Walks the paint order backwards so that the node drawn last wins. Right and bottom edges are
// exclusive: a node at x 100 with width 50 takes 149.9 but not 150, so two touching neighbours
// never both claim a point.
const SceneNode* CanvasTouchRouter::_hitTest(double x, double y) const {
  for (auto it = _hitOrder.rbegin(); it != _hitOrder.rend(); ++it) {
    const SceneNode* n = *it;
    if (!n->takesTouch) continue;
    if (n->clip && !n->clip->contains(x, y)) continue;
    if (x >= n->x && x < n->x + n->width && y >= n->y && y < n->y + n->height) return n;
  }
  return nullptr;
}

// Disabled nodes are reported too, as the hit test does not look at the enabled flag.
Json* CanvasTouchRouter::elementAt(double x, double y) const {
  CanvasTransform t = _transform();
  const SceneNode* n = _hitTest(t.toCanvasX(x), t.toCanvasY(y));
  return n ? n->element : nullptr;
}

bool CanvasTouchRouter::pointerDown(long pointerId, double x, double y, PointerKind kind, int button) {
  CanvasTransform t = _transform();
  const double cx = t.toCanvasX(x), cy = t.toCanvasY(y);
  const SceneNode* n = _hitTest(cx, cy);
  if (!n) return false;
  const bool primary = kind == PointerKind::touch || button == 1;
  // Inside a scrolling element a primary pointer may scroll it instead.
  const bool mayScroll = primary && _watchForScroll(pointerId, *n, cx, cy);
  if (n->kind == SceneNode::Kind::scrollBar) {
    // An empty state claims the pointer, yet its lift finds no element and runs no actions.
    _pointers[pointerId] = PointerState{};
    return true;
  }
  if (n->kind == SceneNode::Kind::sliderOverlay) {
    // The overlay takes every pointer that lands on it, drag or not.
    _pointers[pointerId] = PointerState{nullptr, n->slot};
    if (ShownOverlay* shown = _overlayOf(_pointers[pointerId]))
      if (shown->overlay->pointerDown(pointerId, cx - shown->x, cy - shown->y, primary))
        _scrollTouch.forget(pointerId);  // its drag holds the lists around it still
    return true;
  }
  // A disabled element takes the touch and does nothing with it.
  if (n->kind != SceneNode::Kind::pressable || !n->enabled) {
    _pointers[pointerId] = PointerState{};
    return true;
  }
  // Its release runs whatever the button: a release is not tied to an accepted press.
  _pointers[pointerId] = PointerState{n->element, {}};
  if (!primary) return true;
  if (!mayScroll) {
    _pressNow(pointerId);
    return true;
  }
  // The deferred call may come after this router is gone, so it checks the guard first. It carries
  // the pointer id and not the element, which lets _pressNow ignore a pointer that has since been
  // lifted.
  Alive alive = _life.watch();
  _scrollTouch.deferPress(pointerId, [this, alive, pointerId] {
    if (alive) _pressNow(pointerId);
  });
  return true;
}

bool CanvasTouchRouter::_watchForScroll(long pointerId, const SceneNode& node, double cx, double cy) {
  if (node.scrollView < 0) return false;
  // The slop is divided by the scale to get canvas units: 10 pixels at scale 0.5 become 20 units.
  // The lower bound keeps a zero scale from dividing by zero.
  const double slop = _touchSlopPx / std::max(_transform().scale, 1e-6);
  return _scrollTouch.pointerDown(pointerId, cx, cy, _builder.scrollViews(), node.scrollView,
                                  node.kind == SceneNode::Kind::scrollBar ? node.barAxis : 0, slop);
}

void CanvasTouchRouter::_pressNow(long pointerId) {
  auto it = _pointers.find(pointerId);
  // Does nothing when the pointer has gone, when a scroll has cleared its element, or when the
  // press has already run.
  if (it == _pointers.end() || !it->second.element || it->second.pressed) return;
  it->second.pressed = true;
  _press(it->second.element);
}

void CanvasTouchRouter::pointerMove(long pointerId, double x, double y) {
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return;
  CanvasTransform t = _transform();
  switch (_scrollTouch.pointerMove(pointerId, t.toCanvasX(x), t.toCanvasY(y))) {
    case ScrollTouchRouter::Move::startedScrolling: {
      // The press turned into a scroll: cancelled, and the lift is no tap.
      PointerState& state = it->second;
      // Clearing the element makes the later pointerUp return before its release, so the actions
      // run at most once for this pointer. A press that never started needs no release here.
      Json* element = std::exchange(state.element, nullptr);
      if (element && state.pressed) _release(element);
      state.pressed = false;
      return;
    }
    case ScrollTouchRouter::Move::scrolling:
      return;
    case ScrollTouchRouter::Move::notScrolling:
      break;
  }
  ShownOverlay* shown = _overlayOf(it->second);
  if (!shown) return;
  // Overlays work in coordinates relative to their node's top left corner.
  shown->overlay->pointerMove(pointerId, t.toCanvasX(x) - shown->x, t.toCanvasY(y) - shown->y);
}

void CanvasTouchRouter::pointerUp(long pointerId) {
  const bool tap = _scrollTouch.pointerUp(pointerId);
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return;
  PointerState state = std::move(it->second);
  // The record is removed before any handler runs, so the handlers meet a table without this
  // pointer.
  _pointers.erase(it);
  if (ShownOverlay* shown = _overlayOf(state)) shown->overlay->pointerUp(pointerId);
  if (!state.element) return;
  // Lifted before its press delay had passed: pressed and released now.
  if (tap && !state.pressed) _press(state.element);
  _release(state.element);
}

// An overlay gets a real cancel; any other pointer ends like a lift, so a pressed element still
// gets its release actions.
void CanvasTouchRouter::pointerCancel(long pointerId) {
  _scrollTouch.pointerCancel(pointerId);
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return;
  if (ShownOverlay* shown = _overlayOf(it->second)) {
    // Erasing the pointer record leaves `shown` valid, since it points into _overlays.
    _pointers.erase(it);
    shown->overlay->pointerCancel(pointerId);
    return;
  }
  pointerUp(pointerId);
}

bool CanvasTouchRouter::scrollBy(double x, double y, double dx, double dy) {
  CanvasTransform t = _transform();
  const SceneNode* n = _hitTest(t.toCanvasX(x), t.toCanvasY(y));
  if (!n || n->scrollView < 0) return false;
  // A redraw is asked for only when the scroll call reports success; otherwise the caller gets
  // false, as it does outside any scrolling element.
  if (!ScrollTouchRouter::scrollBy(_builder.scrollViews(), n->scrollView, dx, dy)) return false;
  _redraw();
  return true;
}

std::optional<std::pair<double, double>> CanvasTouchRouter::scrollPosition(const std::string& identity) const {
  // The colon makes the identity match as a whole: "list" fits a key ending in ":list" but not one
  // ending in ":mylist". The first matching view wins.
  const std::string suffix = ":" + identity;
  for (const ScrollView& view : _builder.scrollViews())
    if (view.key.size() >= suffix.size() &&
        view.key.compare(view.key.size() - suffix.size(), suffix.size(), suffix) == 0)
      return std::make_pair(view.state->x, view.state->y);
  return std::nullopt;
}

CanvasTouchRouter::ShownOverlay* CanvasTouchRouter::_overlayOf(const PointerState& state) {
  if (state.overlaySlot.empty()) return nullptr;
  auto it = _overlays.find(state.overlaySlot);
  return it == _overlays.end() ? nullptr : &it->second;
}

const SliderTouchOverlay* CanvasTouchRouter::sliderOverlay(const std::string& identity) const {
  for (const auto& [slot, shown] : _overlays)
    if (slot.size() > identity.size() && slot.compare(slot.size() - identity.size(), identity.size(), identity) == 0 &&
        slot[slot.size() - identity.size() - 1] == ':')
      return shown.overlay.get();
  return nullptr;
}

// One overlay per slider overlay node of the frame, kept while its slot is
// shown (a drag lasts across frames); those no longer shown go, without
// running release actions.
void CanvasTouchRouter::_updateOverlays(const std::unordered_set<std::string>& shownSlots) {
  std::erase_if(_overlays, [&](const auto& kv) { return !shownSlots.contains(kv.first); });
  for (const SceneNode* n : _hitOrder) {
    if (n->kind != SceneNode::Kind::sliderOverlay || !n->element) continue;
    ShownOverlay& shown = _overlays[n->slot];
    // An overlay is created only once per slot; position, size and enclosing scrolls below are
    // refreshed every frame.
    if (!shown.overlay) {
      Alive alive = _life.watch();
      shown.overlay = std::make_unique<SliderTouchOverlay>(_runner, [alive, this] {
        if (alive) _redraw();
      });
    }
    shown.x = n->x;
    shown.y = n->y;
    const double margin = SliderTouchOverlay::kMargin;
    // The node is larger than the slider by the margin on each side; a node narrower than both
    // margins gives 0, not a negative size.
    shown.overlay->update(n->element, n->enabled, std::max(0.0, n->width - 2 * margin),
                          std::max(0.0, n->height - 2 * margin));
    shown.overlay->setEnclosingScrolls(_scrollsAround(*n));
  }
}

// The scroll positions of the scrolling elements around a node, innermost first.
std::vector<std::weak_ptr<ScrollState>> CanvasTouchRouter::_scrollsAround(const SceneNode& node) const {
  std::vector<std::weak_ptr<ScrollState>> scrolls;
  const auto& views = _builder.scrollViews();
  for (int i = node.scrollView; i >= 0 && i < static_cast<int>(views.size());
       i = views[static_cast<size_t>(i)].parent) {
    scrolls.push_back(views[static_cast<size_t>(i)].state);
    // Parents must have smaller indices than their children. Views 2, 0, -1 are followed to the
    // end, while a parent that is not smaller stops the walk, so a cycle cannot loop forever.
    if (views[static_cast<size_t>(i)].parent >= i) break;
  }
  return scrolls;
}

void CanvasTouchRouter::_press(Json* element) {
  doc::set(*element, "_is_pressed", true);
  doc::set(*element, "_press_time", nowMs());
  // Started after both fields are written, so the press actions already see the element as
  // pressed.
  _tasks.spawn(_pressHandling(element), "[qen-r] press actions: ");
}

void CanvasTouchRouter::_release(Json* element) {
  doc::set(*element, "_is_pressed", false);
  const long long held = pressHoldMs(*element);
  Json* attributes = doc::member(*element, "attributes");
  // Missing attributes, or a value that is no object, are replaced by an empty object so that the
  // hold time can be stored.
  if (!attributes || !attributes->is_object()) attributes = &doc::set(*element, "attributes", Json::object());
  // Stored as text before the release actions start, so they can read it: 1500 becomes "1500".
  doc::set(*attributes, "Time", std::to_string(held));
  _tasks.spawn(_releaseHandling(element), "[qen-r] release actions: ");
}

Task<void> CanvasTouchRouter::_runElementList(Json* element, const char* listKey) {
  Json* list = doc::member(*element, listKey);
  // Stands in for a missing list. It lives in this coroutine's frame, which stays alive until the
  // awaited run has finished.
  Json empty = Json::array();
  if (!list) list = &empty;
  _runner.clearActionFlags(list);
  auto run = _runner.runActions(list, element, false);
  co_await std::move(run);
}

// Feedback state "1" is applied before the press actions start; _releaseHandling mirrors this and
// applies "0" only after its actions are done.
Task<void> CanvasTouchRouter::_pressHandling(Json* element) {
  if (_runner.isLocalFeedback(*element)) {
    auto feedback = _runner.applyLocalFeedbackState(element, "1");
    co_await std::move(feedback);
  }
  auto actions = _runElementList(element, "action1");
  co_await std::move(actions);
}

Task<void> CanvasTouchRouter::_releaseHandling(Json* element) {
  auto actions = _runElementList(element, "action0");
  co_await std::move(actions);
  if (_runner.isLocalFeedback(*element)) {
    auto feedback = _runner.applyLocalFeedbackState(element, "0");
    co_await std::move(feedback);
  }
}

}  // namespace qen
