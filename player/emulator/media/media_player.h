#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "emulator/media/native_media_player.h"
#include "emulator/live/owned_run.h"

namespace qen {

// One live video played through libmpv in software: decoding and network on
// libmpv's own threads, pictures rendered on the main loop into a Cairo RGB24
// picture. libmpv's threads only wake the main loop; everything else here
// runs on it.
class MediaPlayer {
 public:
  // The low-latency properties set for an address, in the order they are set.
  static std::vector<std::pair<std::string, std::string>> lowLatencyProperties(const std::string& address);

  // Creates the libmpv core with the video output settings (no hardware
  // decoding, software video output, no audio, no terminal, no scripts).
  // Throws with libmpv's text.
  static Task<std::unique_ptr<MediaPlayer>> create();
  ~MediaPlayer();
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  // The software video output: pictures are rendered on the main loop.
  void createVideoOutput();
  bool hasVideoOutput() const;
  // Sets the low-latency properties for `address`; the first one that fails
  // stops the rest (logged, not thrown).
  void setLowLatencyProperties(const std::string& address);
  // Opens `address`; completes when libmpv has opened it, throws with
  // libmpv's text when it cannot, or when nothing answers within `timeoutMs`.
  Task<void> open(std::string address, unsigned timeoutMs);
  // Stops playback (the core stays until it is destroyed).
  void stop();
  // Hands the native part over for tearing down; the player shows nothing
  // more. Dropping the player instead releases it through the chain.
  NativeHandle takeNative();

  // Called on the main loop after a new picture was rendered.
  void setPictureHandler(std::function<void()> handler) { _onPicture = std::move(handler); }
  // Called on the main loop after the last picture was rendered again at
  // another size (no new picture came).
  void setRerenderHandler(std::function<void()> handler) { _onRerender = std::move(handler); }
  // The size pictures are rendered at, in pixels: the size they are shown
  // at, so that they are scaled once, by the player, and the picture fits
  // inside it with its proportions kept, centred on black. Zero: the video's
  // own size. Sizes beyond kMaxPictureSide give the video's own size. The
  // last picture is rendered again at the new size soon after.
  void setRenderSize(int width, int height);
  // Called on the main loop when playback ends by itself (the stream ended
  // or broke off), with libmpv's reason.
  void setEndedHandler(std::function<void(const std::string&)> handler) { _onEnded = std::move(handler); }
  // The last picture (RGB24), none before the first one.
  cairo_surface_t* picture() const { return _picture.get(); }
  uint64_t pictureCount() const { return _pictureCount; }
  // Renders so far, pictures and renders again at another size.
  uint64_t renderCount() const { return _renderCount; }

  // A property as libmpv reports it (tests, diagnostics).
  std::optional<std::string> property(const std::string& name) const;

  // Pictures larger than this on a side are rendered scaled down.
  static constexpr int kMaxPictureSide = 4096;

 private:
  MediaPlayer(NativeHandle native, std::shared_ptr<std::function<void(int)>> wakeTarget);
  void _onWake(int what);
  void _renderPicture(bool fresh);
  std::pair<int, int> _targetSize() const;
  void _handleEvents();
  void _finishOpening(std::optional<std::string> error);

  NativeHandle _native;
  // What the wake-up queue calls on the main loop (this player's _onWake).
  std::shared_ptr<std::function<void(int)>> _wakeTarget;
  std::function<void()> _onPicture;
  std::function<void()> _onRerender;
  std::function<void(const std::string&)> _onEnded;
  CairoSurfacePtr _picture;
  uint64_t _pictureCount = 0;
  uint64_t _renderCount = 0;
  int _renderWidth = 0, _renderHeight = 0;  // 0: the video's own size
  SourceId _rerender;
  // The opening being waited for: its result, and the waiter.
  std::shared_ptr<RunCompletion> _opening;
  std::optional<std::string> _openError;
  bool _opened = false;
  unsigned _openTimeoutMs = 0;
  SourceId _openTimeout;
  SourceId _openFinish;
  LifeGuard _life;
};

}  // namespace qen
