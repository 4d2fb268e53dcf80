/*
 * Turns pointer drags and wheel turns inside scrolling elements into clamped scroll positions.
 * pointerDown() records the views around the pointer as a chain, innermost first, with their
 * ranges as they were at landing; pointerMove() picks the entry to scroll and from then on moves
 * only that one. deferPress() comes after pointerDown(): its press is run by the timer, dropped by
 * a scroll or a cancel, or reported by pointerUp() as a tap. The positions are shared ScrollState
 * objects, so a hold taken elsewhere stops a drag here.
 */
#include "emulator/input/scroll_touch_router.h"

#include <algorithm>
#include <cmath>

#include "core/settings.h"

namespace qen {

namespace {

// NaN becomes 0, and a negative range counts as 0 because std::clamp needs its upper bound not
// below the lower one.
double clampTo(double v, double range) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, std::max(0.0, range)); }

}  // namespace

ScrollTouchRouter::ScrollTouchRouter(std::function<void()> redraw)
    : _redraw(std::move(redraw)),
      _pressDelayMs(static_cast<unsigned>(settings::integer("scroll_press_delay_ms", 100, 0, 2000))) {}

ScrollTouchRouter::~ScrollTouchRouter() = default;

std::vector<ScrollTouchRouter::Target> ScrollTouchRouter::_chain(const std::vector<ScrollView>& views,
                                                                 int innermost, char barAxis) {
  std::vector<Target> chain;
  // Parents come before their children in a frame: the walk ends.
  for (int i = innermost; i >= 0 && i < static_cast<int>(views.size()); i = views[static_cast<size_t>(i)].parent) {
    const ScrollView& view = views[static_cast<size_t>(i)];
    Target target{view.state, view.rangeX(), view.rangeY(), 0, view.takesTouch};
    // Only the innermost view can have its bar under the pointer; the others keep a travel of 0.
    if (barAxis && i == innermost)
      if (auto bar = ScrollingElement::bar(view, barAxis)) target.barTravel = bar->travel;
    chain.push_back(std::move(target));
    if (view.parent >= i) break;
  }
  return chain;
}

bool ScrollTouchRouter::pointerDown(long pointerId, double x, double y, const std::vector<ScrollView>& views,
                                    int innermost, char barAxis, double slop) {
  // A repeated id starts afresh, even if nothing here turns out to scroll.
  _pointers.erase(pointerId);
  std::vector<Target> chain = _chain(views, innermost, barAxis);
  const bool any = std::any_of(chain.begin(), chain.end(), [](const Target& t) {
    return t.takesTouch && (t.rangeX > 0 || t.rangeY > 0);
  });
  if (!any) return false;
  auto p = std::make_unique<Pointer>();
  p->downX = x;
  p->downY = y;
  p->slop = slop;
  p->chain = std::move(chain);
  Pointer& pointer = *p;
  _pointers[pointerId] = std::move(p);
  if (barAxis) {
    const Target& bar = pointer.chain.front();
    // If the bar cannot be dragged now, the pointer stays watched as an ordinary drag.
    if (bar.takesTouch && !bar.state->held() && bar.barTravel > 0) {
      pointer.barAxis = barAxis;
      _begin(pointer, 0, x, y);
    }
  }
  return true;
}

void ScrollTouchRouter::deferPress(long pointerId, std::function<void()> press) {
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) {
    press();
    return;
  }
  Pointer& p = *it->second;
  p.press = std::move(press);
  // The timer holds the Pointer's bare address, so the timer must not outlive the map entry that
  // owns both.
  p.pressTimer =
      SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, _pressDelayMs, &ScrollTouchRouter::_pressDelayPassed, &p, nullptr));
}

gboolean ScrollTouchRouter::_pressDelayPassed(gpointer data) {
  auto* p = static_cast<Pointer*>(data);
  // Returning G_SOURCE_REMOVE ends the source, so the handle gives up its id first. The press is
  // moved out before it runs and p is not touched afterwards, so the callback may drop this
  // pointer.
  p->pressTimer.release();
  // Held still long enough: a press, which a scroll may still cancel.
  if (auto press = std::exchange(p->press, nullptr)) press();
  return G_SOURCE_REMOVE;
}

void ScrollTouchRouter::_begin(Pointer& p, int index, double x, double y) {
  p.active = index;
  p.anchorX = x;
  p.anchorY = y;
  const Target& target = p.chain[static_cast<size_t>(index)];
  p.startX = target.state->x;
  p.startY = target.state->y;
  // Remembered so that a hold taken and let go between two moves still ends the drag.
  p.holdGeneration = target.state->holdGeneration;
  // Scrolling: no press runs any more.
  p.pressTimer.reset();
  p.press = nullptr;
}

ScrollTouchRouter::Move ScrollTouchRouter::pointerMove(long pointerId, double x, double y) {
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return Move::notScrolling;
  Pointer& p = *it->second;
  if (p.active < 0) {
    const double dx = std::fabs(x - p.downX), dy = std::fabs(y - p.downY);
    for (size_t i = 0; i < p.chain.size(); ++i) {
      const Target& t = p.chain[i];
      if (!t.takesTouch || t.state->held()) continue;
      const bool alongX = t.rangeX > 0 && dx > p.slop && dx >= dy;
      const bool alongY = t.rangeY > 0 && dy > p.slop && dy >= dx;
      // A view that scrolls both ways measures the straight distance: with slop 10, a move of 8
      // and 8 is about 11.3 and starts, though neither axis would alone.
      const bool both = t.rangeX > 0 && t.rangeY > 0 && std::hypot(dx, dy) > p.slop;
      if (!alongX && !alongY && !both) continue;
      // From where it landed: the content stays under the finger.
      _begin(p, static_cast<int>(i), p.downX, p.downY);
      // Now that an entry is active, this call applies the whole distance since landing, including
      // the slop.
      pointerMove(pointerId, x, y);
      return Move::startedScrolling;
    }
    return Move::notScrolling;
  }
  Target& t = p.chain[static_cast<size_t>(p.active)];
  ScrollState& state = *t.state;
  // A slider's drag inside took hold of it: this drag is over.
  if (p.stopped || state.held() || state.holdGeneration != p.holdGeneration) {
    p.stopped = true;
    return Move::scrolling;
  }
  double nextX = state.x, nextY = state.y;
  if (p.barAxis == 'x') {
    // Bar movement is scaled up to the content: with range 300 and travel 150, 10 units of drag
    // scroll 20.
    if (t.barTravel > 0) nextX = p.startX + (x - p.anchorX) * t.rangeX / t.barTravel;
  } else if (p.barAxis == 'y') {
    if (t.barTravel > 0) nextY = p.startY + (y - p.anchorY) * t.rangeY / t.barTravel;
  } else {
    // The content follows the finger.
    if (t.rangeX > 0) nextX = p.startX - (x - p.anchorX);
    if (t.rangeY > 0) nextY = p.startY - (y - p.anchorY);
  }
  nextX = clampTo(nextX, t.rangeX);
  nextY = clampTo(nextY, t.rangeY);
  if (nextX != state.x || nextY != state.y) {
    state.x = nextX;
    state.y = nextY;
    if (_redraw) _redraw();
  }
  return Move::scrolling;
}

bool ScrollTouchRouter::pointerUp(long pointerId) {
  auto it = _pointers.find(pointerId);
  if (it == _pointers.end()) return false;
  // The press is still stored only if neither the timer nor a scroll has taken it.
  const bool tap = static_cast<bool>(it->second->press);
  _pointers.erase(it);
  return tap;
}

bool ScrollTouchRouter::scrolling(long pointerId) const {
  auto it = _pointers.find(pointerId);
  return it != _pointers.end() && it->second->active >= 0;
}

bool ScrollTouchRouter::scrollBy(const std::vector<ScrollView>& views, int innermost, double dx, double dy) {
  for (const Target& t : _chain(views, innermost, 0)) {
    if (!t.takesTouch || t.state->held()) continue;
    const double x = clampTo(t.state->x + dx, t.rangeX), y = clampTo(t.state->y + dy, t.rangeY);
    // A view already at its end passes the turn outwards: at 100 of 100, a dy of 20 changes
    // nothing, so the next view is tried.
    if (x == t.state->x && y == t.state->y) continue;
    t.state->x = x;
    t.state->y = y;
    return true;
  }
  return false;
}

}  // namespace qen
