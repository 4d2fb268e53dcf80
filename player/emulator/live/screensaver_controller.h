#pragma once

#include <string>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/task.h"
#include "emulator/live/canvas_runner.h"
#include "emulator/live/control_link.h"

namespace qen {

// A panel left untouched for `screensaver_time` seconds goes idle: it sends
// "1" to `screensaver_link_id` and runs `screensaver_action1`; the next touch
// wakes it: "0" is sent, `screensaver_action0` runs and the time starts
// again. Armed only with a time above 0 and a LinkID; both are read from the
// document whenever they are needed, so actions that change them count from
// the next restart.
class ScreensaverController {
 public:
  // `unitMs` is the length of one second of `screensaver_time` (tests shorten it).
  ScreensaverController(Json& project, CanvasRunner& runner, ControlLink* link = nullptr, unsigned unitMs = 1000);
  ~ScreensaverController();
  ScreensaverController(const ScreensaverController&) = delete;
  ScreensaverController& operator=(const ScreensaverController&) = delete;

  void attachLink(ControlLink* link) { _link = link; }

  // (Re)starts the idle timer.
  void scheduleRestart();
  // A touch: pointer down, pointer up, or a move with a finger or button down.
  void onUserActivity();
  // Cancels the timer; sends nothing.
  void dispose();

  bool idle() const { return _idle; }
  bool timerRunning() const { return static_cast<bool>(_timer); }

  // `screensaver_time` as whole seconds; 0 (no screensaver) for anything
  // that is not a whole number above 0.
  static long long idleSeconds(const Json& project);
  // `screensaver_link_id`, trimmed.
  static std::string linkId(const Json& project);

 private:
  static gboolean _onTimer(gpointer self);
  void _timeOut();
  void _send(const std::string& value);
  void _runList(const char* key);

  Json& _project;
  CanvasRunner& _runner;
  ControlLink* _link;
  unsigned _unitMs;
  bool _idle = false;
  bool _disposed = false;
  SourceId _timer;
  // Only the waits for the runs: the runs themselves belong to the runner.
  TaskScope _tasks;
};

}  // namespace qen
