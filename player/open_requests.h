#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"

namespace qen {

// The way every open request reaches the one loader: requests that come
// close together are merged (the last wins), and loads never overlap: a
// request that comes while a load runs is opened after it (again the last
// one wins).
class OpenRequests {
 public:
  struct Request {
    std::string path;
    bool fromNetwork = false;
    bool operator==(const Request&) const = default;
  };
  using Loader = std::function<Task<void>(Request)>;

  explicit OpenRequests(Loader load, unsigned mergeMs = 400);
  ~OpenRequests();
  OpenRequests(const OpenRequests&) = delete;
  OpenRequests& operator=(const OpenRequests&) = delete;

  // Opens `path` `mergeMs` after the last of a burst of calls, after a frame.
  void schedule(std::string path, bool fromNetwork);
  // Opens now, or after the running load. Returns when this request has been
  // loaded, or at once when it was queued behind a running load.
  Task<void> open(Request request);

  bool loading() const { return _loading; }
  // The request being loaded now.
  const std::optional<Request>& current() const { return _current; }
  // The request that opens after the running load.
  const std::optional<Request>& queued() const { return _queued; }
  // A request waits in the merge timer or behind the running load.
  bool waiting() const { return static_cast<bool>(_merge) || _afterFrame || _queued.has_value(); }

 private:
  static gboolean _onMerged(gpointer self);

  Loader _load;
  unsigned _mergeMs;
  SourceId _merge;
  std::optional<Request> _merging;
  bool _afterFrame = false;
  std::optional<Request> _queued;
  std::optional<Request> _current;
  bool _loading = false;
  LifeGuard _guard;
  TaskScope _tasks;  // last: cancelled before the rest goes
};

}  // namespace qen
