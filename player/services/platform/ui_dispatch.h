#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace qen {

// The only ways in which network code reaches the user interface: actions run
// on the main loop between frames, never in the middle of one.
class UiDispatch {
 public:
  // The widget whose frames `afterFrame` waits for (the application's
  // window). Without one, or before it is realised, "after the next frame"
  // is one turn of the main loop. Held weakly.
  static void setFrameWidget(GtkWidget* widget);
  static GtkWidget* frameWidget();

  // Requests a frame and runs `action` once, right after it has been drawn.
  static void afterFrame(std::function<void()> action);
  // Requests a frame, then another one, and runs `action` after that second
  // frame: a dialog shown from a network handler finds the first one settled.
  static void forDialog(std::function<void()> action);
  // Runs `action` on the main loop as soon as the current work is done.
  static void onMain(std::function<void()> action);
};

}  // namespace qen
