#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/scene/canvas_transform.h"
#include "emulator/scene/frame_compositor.h"
#include "emulator/media/media_player.h"

namespace qen {

class ElementStyle;
struct BoxDecoration;

// The inner state of a stream element: a live video (typically a camera's
// RTSP address) played through a MediaPlayer, kept across redraws of the
// canvas while the element keeps its identity.
//
// Opening shows a progress indicator, a failed opening the player's error
// text, and then the picture, letterboxed on black inside the box. Disabling
// closes the player, enabling opens it again, a new address restarts it, and
// destroying the view releases it. A player that opened but whose pictures
// stop for longer than the stall time (setting "stream_stall_ms") is closed
// and opened again, and tried again every stall time until pictures come, so
// a camera that drops and comes back plays again by itself.
//
// A first opening that fails is tried again too (panels often start before
// their cameras): after a pause that starts at "stream_retry_ms" and doubles
// up to "stream_retry_max_ms". Meanwhile the element keeps showing the error
// text of the last failed attempt, and the outage is logged once.
//
// A generation number, raised by every open, restart, close and disposal,
// lets an opening that was overtaken drop its result. Players are always
// torn down through the process-wide MediaReleaseChain. Main thread only.
class EmulatorStreamView {
 public:
  // What the element shows inside its decoration.
  enum class Shown { nothing, progress, picture, error };

  // `redraw` asks the canvas for a new frame.
  explicit EmulatorStreamView(std::function<void()> redraw);
  ~EmulatorStreamView();
  EmulatorStreamView(const EmulatorStreamView&) = delete;
  EmulatorStreamView& operator=(const EmulatorStreamView&) = delete;

  // The element's inputs on every frame: the trimmed address and whether
  // the element is enabled. The first call opens the stream.
  void update(const std::string& address, bool enabled);

  // Where the content lies inside a box of `width` by `height`: within the
  // border, corners rounded to match (canvas units, relative to the box).
  struct ContentBox {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
  };
  static ContentBox contentBox(const BoxDecoration& decoration, double width, double height);

  // Where the element's box (canvas units) lands on the device: pictures
  // are rendered at the device size of its content from then on. Returns
  // the picture and its device position when it alone makes up the
  // element's pixels: shown, rendered at that size on whole device pixels,
  // in a box without border or rounded corners (its fill lies hidden
  // beneath); copying it is then all there is to painting the element.
  FramePixels placeOnDevice(const ElementStyle& style, const CanvasTransform& t, double x, double y, double width,
                            double height);
  // The size in device pixels the content is shown at (none: the video's own).
  void setDeviceSize(int width, int height);

  // Paints the element (decoration and content) into its box, in canvas units.
  void paint(cairo_t* cr, const ElementStyle& style, double width, double height) const;
  // Changes whenever the painting would change (a new picture, the state).
  size_t contentKey() const;

  Shown shown() const;
  const std::optional<std::string>& error() const { return _error; }
  // The open player, none while closed or opening.
  MediaPlayer* player() const { return _player.get(); }
  uint64_t generation() const { return _generation; }
  // Pictures the open player has shown.
  uint64_t pictureCount() const { return _player ? _player->pictureCount() : 0; }
  // Times the stream was opened again after its pictures stopped.
  int recoveries() const { return _recoveries; }
  // Failed openings in a row since the stream last opened.
  int failedAttempts() const { return _failedAttempts; }

  // Settings.
  static unsigned stallMs();
  static unsigned openTimeoutMs();
  // The pause before trying a failed first opening again, after `failures`
  // failed attempts in a row (1: the first pause).
  static unsigned retryPauseMs(int failures);

 private:
  // Why an opening runs: the element asks for it, its pictures stopped, or
  // an opening that never succeeded is tried again.
  enum class Opening { asked, recovering, retrying };

  Task<void> _openWhenNeeded(Opening why);
  Task<void> _closeCurrent();
  Task<void> _restart(Opening why);
  Task<void> _watchPictures(uint64_t generation);
  Task<void> _retryLater(uint64_t generation, Opening why, unsigned pauseMs);
  void _openingFailed(const std::string& address, const std::string& failure, Opening why, uint64_t generation);
  Task<void> _animateProgress();
  void _keep(std::unique_ptr<MediaPlayer> player);
  void _startProgress();
  void _redrawNow();
  void _paintContent(cairo_t* cr, const ElementStyle& style, double x, double y, double width, double height,
                     double radius) const;
  void _paintPicture(cairo_t* cr, double x, double y, double width, double height) const;
  void _paintError(cairo_t* cr, const ElementStyle& style, double x, double y, double width, double height) const;
  void _paintProgress(cairo_t* cr, double x, double y, double width, double height) const;

  std::function<void()> _redraw;
  std::string _address;
  bool _enabled = true;
  bool _started = false;
  bool _disposed = false;
  std::unique_ptr<MediaPlayer> _player;
  std::optional<std::string> _error;
  uint64_t _generation = 0;
  // Monotonic time (µs) of the last picture, or of the opening; 0 once the
  // stream has ended.
  int64_t _lastPictureAt = 0;
  bool _progressRunning = false;
  int _recoveries = 0;
  int _failedAttempts = 0;  // openings again that failed in a row
  int _deviceWidth = 0, _deviceHeight = 0;
  LifeGuard _life;
  // Last member: destroyed first, so no task of the view outlives its state.
  TaskScope _tasks;
};

}  // namespace qen
