/*
 * Funnels open requests into one load at a time. A scheduled request passes through the merge
 * timer and an after-frame callback before it reaches open(), which can also be called directly.
 * While a load runs, one slot holds the newest request, and the running loop picks it up.
 */
#include "open_requests.h"

#include "core/log.h"
#include "services/platform/ui_dispatch.h"

namespace qen {

OpenRequests::OpenRequests(Loader load, unsigned mergeMs) : _load(std::move(load)), _mergeMs(mergeMs) {}

OpenRequests::~OpenRequests() = default;

void OpenRequests::schedule(std::string path, bool fromNetwork) {
  _merging = Request{std::move(path), fromNetwork};
  _merge = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, _mergeMs, &OpenRequests::_onMerged, this, nullptr));
}

gboolean OpenRequests::_onMerged(gpointer data) {
  auto* self = static_cast<OpenRequests*>(data);
  // Returning G_SOURCE_REMOVE ends the timer, so its id is given up here and not removed a second
  // time.
  self->_merge.release();
  auto request = std::exchange(self->_merging, std::nullopt);
  if (!request) return G_SOURCE_REMOVE;
  // Opens start between frames, never in the middle of one.
  self->_afterFrame = true;
  UiDispatch::afterFrame([self, alive = self->_guard.watch(), request = std::move(*request)] {
    // The callback can outlive the object, so self is untouched until this check.
    if (!alive) return;
    self->_afterFrame = false;
    self->_tasks.spawn(self->open(request), "[qen-r] open project: ");
  });
  return G_SOURCE_REMOVE;
}

Task<void> OpenRequests::open(Request request) {
  if (_loading) {
    _queued = std::move(request);
    co_return;
  }
  _loading = true;
  std::optional<Request> next = std::move(request);
  while (next) {
    _current = next;
    try {
      auto load = _load(*next);
      co_await std::move(load);
    } catch (const std::exception& e) {
      // A failed load is logged and the loop goes on, so the queued request still opens.
      log::error("[qen-r] open project: ", e);
    }
    next = std::exchange(_queued, std::nullopt);
  }
  _current.reset();
  _loading = false;
}

}  // namespace qen
