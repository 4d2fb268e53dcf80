#include "services/servers/remote_project_controller.h"

#include <algorithm>

#include "services/platform/ui_dispatch.h"

namespace qen {

RemoteProjectController& RemoteProjectController::instance() {
  // Lives as long as the process: requests may come from anywhere at any time.
  static auto* controller = new RemoteProjectController();
  return *controller;
}

void RemoteProjectController::requestOpen(std::string path) {
  UiDispatch::afterFrame([path = std::move(path)] { instance()._deliver(path); });
}

void RemoteProjectController::_deliver(const std::string& path) {
  if (_handler) {
    _tasks.spawn(_invoke(_handler, path));
    return;
  }
  if (std::find(_pending.begin(), _pending.end(), path) == _pending.end()) _pending.push_back(path);
}

void RemoteProjectController::setHandler(Handler handler) {
  _handler = std::move(handler);
  if (!_handler) return;
  auto replay = std::exchange(_pending, {});
  for (auto& path : replay) _invokeAfterFrame(_handler, std::move(path));
}

void RemoteProjectController::_invokeAfterFrame(Handler handler, std::string path) {
  UiDispatch::afterFrame([handler = std::move(handler), path = std::move(path)] {
    instance()._tasks.spawn(_invoke(handler, path));
  });
}

Task<void> RemoteProjectController::_invoke(Handler handler, std::string path) {
  // The opener reports its own failures; an error here must not stop later requests.
  try {
    auto opening = handler(std::move(path));
    co_await std::move(opening);
  } catch (...) {
  }
}

}  // namespace qen
