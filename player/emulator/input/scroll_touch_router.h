#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/glib_ptr.h"
#include "emulator/input/scroll_state.h"
#include "emulator/input/scrolling_element.h"

namespace qen {

// Turns pointer drags inside scrolling elements into scroll positions, for
// every kind of pointer (touch, mouse, pen). Positions are canvas units.
//
// A pointer that lands inside scrolling elements is watched: once it has
// moved farther than the touch slop along an axis that one of them scrolls
// (the innermost that can, and is not held still by a slider being dragged),
// that element follows it until it lifts. A press on an element inside
// waits a moment first (the press delay): a finger that starts scrolling
// within it presses nothing, as in any touch list; one that is held still
// presses, and a press that then turns into a scroll is cancelled (the
// element is released). A pointer that lands on a scroll bar drags it at
// once.
class ScrollTouchRouter {
 public:
  enum class Move { notScrolling, startedScrolling, scrolling };

  // `redraw` asks for a frame after a scroll position changed.
  explicit ScrollTouchRouter(std::function<void()> redraw);
  ~ScrollTouchRouter();
  ScrollTouchRouter(const ScrollTouchRouter&) = delete;
  ScrollTouchRouter& operator=(const ScrollTouchRouter&) = delete;

  // A primary pointer landed at (x, y) inside `views[innermost]` (and the
  // views around it), or on its scroll bar of `barAxis` ('x', 'y'; 0: none).
  // `slop` is the touch slop in canvas units. Returns whether a drag could
  // scroll something: only then is the pointer watched.
  bool pointerDown(long pointerId, double x, double y, const std::vector<ScrollView>& views, int innermost,
                   char barAxis, double slop);
  // Runs `press` once the press delay has passed, unless the pointer starts
  // scrolling or lifts first.
  void deferPress(long pointerId, std::function<void()> press);
  Move pointerMove(long pointerId, double x, double y);
  // The pointer lifted: returns whether its deferred press has not run yet
  // (a tap: the caller presses and releases now).
  bool pointerUp(long pointerId);
  // The pointer was taken away: a deferred press never runs.
  void pointerCancel(long pointerId) { _pointers.erase(pointerId); }
  // Another handler took the pointer (a slider's drag).
  void forget(long pointerId) { _pointers.erase(pointerId); }
  bool scrolling(long pointerId) const;

  // A wheel or trackpad turn at a point inside `views[innermost]`: scrolls
  // the innermost view that can move that way. Returns whether one moved.
  static bool scrollBy(const std::vector<ScrollView>& views, int innermost, double dx, double dy);

  // Milliseconds a press inside a scrolling element waits (setting
  // "scroll_press_delay_ms").
  unsigned pressDelayMs() const { return _pressDelayMs; }

 private:
  // A scroll view as it was when the pointer landed.
  struct Target {
    std::shared_ptr<ScrollState> state;
    double rangeX = 0, rangeY = 0;
    double barTravel = 0;
    bool takesTouch = true;
  };
  struct Pointer {
    double downX = 0, downY = 0;
    double slop = 0;
    std::vector<Target> chain;  // innermost first
    int active = -1;            // the chain entry that scrolls
    char barAxis = 0;
    double anchorX = 0, anchorY = 0;
    double startX = 0, startY = 0;
    unsigned holdGeneration = 0;
    bool stopped = false;  // held still mid-scroll: follows no more
    std::function<void()> press;
    SourceId pressTimer;
  };

  static std::vector<Target> _chain(const std::vector<ScrollView>& views, int innermost, char barAxis);
  static gboolean _pressDelayPassed(gpointer data);
  void _begin(Pointer& p, int index, double x, double y);

  std::function<void()> _redraw;
  unsigned _pressDelayMs;
  std::map<long, std::unique_ptr<Pointer>> _pointers;
};

}  // namespace qen
