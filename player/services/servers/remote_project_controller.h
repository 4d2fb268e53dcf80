#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/task.h"

namespace qen {

// Requests to open a project from outside the screens (uploads, notices,
// device sync, a second start), also before the application can open
// anything: held until the application installs its opener, then handed to it.
class RemoteProjectController {
 public:
  using Handler = std::function<Task<void>(std::string path)>;

  static RemoteProjectController& instance();

  // After the next frame: the handler gets the path, or, without one, the
  // path waits in the pending list (once). Returns at once.
  void requestOpen(std::string path);
  // Installs (or, with an empty handler, removes) the opener. Pending paths
  // are replayed to a new handler in arrival order, each after a frame.
  void setHandler(Handler handler);

  bool hasHandler() const { return static_cast<bool>(_handler); }
  const std::vector<std::string>& pending() const { return _pending; }

 private:
  RemoteProjectController() = default;
  void _deliver(const std::string& path);
  void _invokeAfterFrame(Handler handler, std::string path);
  static Task<void> _invoke(Handler handler, std::string path);

  Handler _handler;
  std::vector<std::string> _pending;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
