#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/async_mutex.h"
#include "core/task.h"
#include "emulator/media/native_media_player.h"
#include "emulator/live/owned_run.h"

namespace qen {

// Tears native media players down strictly one after another, across every
// stream element of the process: each release waits until the one started
// before it has finished, then stops its player and destroys it (on a worker
// thread), ignoring failures. Releases do not belong to any element, so an
// element that goes away leaves its release running. Main thread.
class MediaReleaseChain {
 public:
  static MediaReleaseChain& instance();

  // Puts the player at the end of the chain at once; the completion finishes
  // when it has been torn down. Nothing to release: an already finished one.
  std::shared_ptr<RunCompletion> release(std::unique_ptr<NativeMediaPlayer> native);
  std::shared_ptr<RunCompletion> release(NativeHandle native) {
    return release(std::unique_ptr<NativeMediaPlayer>(native.release()));
  }

  // No release waiting or running.
  bool idle() const { return _pending == 0; }
  size_t pending() const { return _pending; }
  // Releases finished since the process started.
  size_t finished() const { return _finished; }
  // The most tear-downs that ever ran at the same moment (1 when the chain
  // keeps its order).
  int mostAtOnce() const { return _mostAtOnce.load(); }

 private:
  MediaReleaseChain() = default;
  Task<void> _releaseOne(std::shared_ptr<NativeMediaPlayer> native, std::shared_ptr<RunCompletion> done);

  AsyncMutex _order;
  size_t _pending = 0;
  size_t _finished = 0;
  std::atomic<int> _running{0};
  std::atomic<int> _mostAtOnce{0};
  TaskScope _tasks;
};

}  // namespace qen
