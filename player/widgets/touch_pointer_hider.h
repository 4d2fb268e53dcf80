#pragma once

#include <gtk/gtk.h>

#include "core/glib_ptr.h"
#include "widgets/event_tap.h"

namespace qen {

// Hides the mouse pointer over `window` while the last input was a touch (an
// arrow left in the middle of a touch panel only hides the picture), and shows
// it again as soon as a mouse moves. Which device an event came from decides,
// not the kind of event: touch screens also send emulated pointer events.
class TouchPointerHider {
 public:
  // `startHidden`: a panel is touched before anything else happens on it.
  TouchPointerHider(GtkWindow* window, bool startHidden);
  ~TouchPointerHider();
  TouchPointerHider(const TouchPointerHider&) = delete;
  TouchPointerHider& operator=(const TouchPointerHider&) = delete;

  bool pointerHidden() const { return _hidden; }

 private:
  void _observe(const GdkEvent* event);
  void _apply();
  static void _onRealize(GtkWidget* widget, gpointer self);

  GtkWindow* _window;
  GObjectPtr<GdkCursor> _blank;
  EventTap::Handle _tap;
  gulong _realizeHandler = 0;
  bool _hidden;
};

}  // namespace qen
