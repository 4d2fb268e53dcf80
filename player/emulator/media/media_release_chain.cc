#include "emulator/media/media_release_chain.h"

#include "core/awaitables.h"

namespace qen {

void ReleaseThroughChain::operator()(NativeMediaPlayer* native) const {
  MediaReleaseChain::instance().release(std::unique_ptr<NativeMediaPlayer>(native));
}

MediaReleaseChain& MediaReleaseChain::instance() {
  // Never destroyed: a release still running when the process ends is not
  // cut short by the destruction of static objects.
  static auto* chain = new MediaReleaseChain();
  return *chain;
}

std::shared_ptr<RunCompletion> MediaReleaseChain::release(std::unique_ptr<NativeMediaPlayer> native) {
  auto done = std::make_shared<RunCompletion>();
  if (!native) {
    done->finished = true;
    return done;
  }
  ++_pending;
  // Started at once: its place in the chain is taken before this returns.
  _tasks.spawn(_releaseOne(std::shared_ptr<NativeMediaPlayer>(std::move(native)), done), "[qen-r] stream release: ");
  return done;
}

Task<void> MediaReleaseChain::_releaseOne(std::shared_ptr<NativeMediaPlayer> native,
                                          std::shared_ptr<RunCompletion> done) {
  auto hold = co_await _order.lock();
  std::atomic<int>* running = &_running;
  std::atomic<int>* most = &_mostAtOnce;
  auto teardown = runOnWorker([native, running, most] {
    int now = ++*running;
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Failures of libmpv while stopping or tearing down change nothing here.
    native->stop();
    native->destroy();
    --*running;
  });
  co_await teardown;
  --_pending;
  ++_finished;
  hold.release();
  done->finish();  // last: the waiter may start another release at once
}

}  // namespace qen
