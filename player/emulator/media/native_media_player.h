#pragma once

#include <memory>

#include "core/main_thread_queue.h"

struct mpv_handle;
struct mpv_render_context;

namespace qen {

// The native part of a media player: the libmpv core and its software video
// output. `destroy` may block for a while (libmpv joins its demuxer and
// decoder threads), so it runs on a worker thread; until it returns,
// libmpv's threads may still post wake-ups into `wake`, which it keeps alive.
struct NativeMediaPlayer {
  mpv_handle* core = nullptr;
  mpv_render_context* output = nullptr;
  std::shared_ptr<MainThreadQueue<int>> wake;

  NativeMediaPlayer() = default;
  NativeMediaPlayer(const NativeMediaPlayer&) = delete;
  NativeMediaPlayer& operator=(const NativeMediaPlayer&) = delete;
  ~NativeMediaPlayer() { destroy(); }

  // Stops playback; any thread.
  void stop();
  // Tears the player down; any thread, once (later calls do nothing).
  void destroy();
};

// Dropping a native player hands it to the process-wide release chain
// (MediaReleaseChain), so that however it is dropped, players are torn down
// one after another. Main thread.
struct ReleaseThroughChain {
  void operator()(NativeMediaPlayer* native) const;
};
using NativeHandle = std::unique_ptr<NativeMediaPlayer, ReleaseThroughChain>;

}  // namespace qen
