#include "services/project/workspace_janitor.h"

#include <cstdlib>

#include "core/log.h"
#include "core/paths.h"

namespace qen {

namespace {

void removeNow(const std::string& path) {
  try {
    paths::removeTree(path);
  } catch (const std::exception& e) {
    log::error("[qen-r] replaced workspace not removed: ", e);
  }
}

}  // namespace

// Never destroyed: a load still running on a worker thread while the process
// exits may hand it work after the exit handler has closed it.
WorkspaceJanitor& WorkspaceJanitor::instance() {
  static WorkspaceJanitor* janitor = [] {
    auto* made = new WorkspaceJanitor;
    std::atexit([] { instance().close(); });
    return made;
  }();
  return *janitor;
}

void WorkspaceJanitor::close() {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

void WorkspaceJanitor::remove(const std::string& workspace, std::string path) {
  {
    std::unique_lock lock(_mutex);
    if (_closing) {
      lock.unlock();
      removeNow(path);
      return;
    }
    _queue.push_back({workspace, std::move(path)});
    ++_pending[workspace];
    if (!_thread.joinable()) _thread = std::thread([this] { _run(); });
  }
  _changed.notify_all();
}

void WorkspaceJanitor::waitFor(const std::string& workspace) {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [&] { return !_pending.contains(workspace); });
}

void WorkspaceJanitor::waitForAll() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [&] { return _pending.empty(); });
}

// One thread for the process's lifetime; it drains the queue before it ends.
void WorkspaceJanitor::_run() {
  std::unique_lock lock(_mutex);
  while (true) {
    _changed.wait(lock, [&] { return _closing || !_queue.empty(); });
    if (_queue.empty()) return;  // closing, nothing left
    Job job = std::move(_queue.front());
    _queue.pop_front();
    lock.unlock();
    removeNow(job.path);
    lock.lock();
    if (--_pending[job.workspace] == 0) _pending.erase(job.workspace);
    _changed.notify_all();
  }
}

}  // namespace qen
