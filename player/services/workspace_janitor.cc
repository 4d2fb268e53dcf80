/*
 * Deletes folder trees on a background thread that the first removal starts. Callers queue jobs
 * and may wait until a workspace has none pending; a job counts as pending until its deletion has
 * ended, not just until it leaves the queue. One condition variable serves both the thread and the
 * waiters, hence notify_all.
 */
#include "services/workspace_janitor.h"

#include "core/log.h"
#include "core/paths.h"

namespace qen {

WorkspaceJanitor& WorkspaceJanitor::instance() {
  static WorkspaceJanitor janitor;
  return janitor;
}

WorkspaceJanitor::~WorkspaceJanitor() {
  {
    std::lock_guard lock(_mutex);
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    _closing = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

void WorkspaceJanitor::remove(const std::string& workspace, std::string path) {
  {
    std::lock_guard lock(_mutex);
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
    // Deleting a tree can take long; callers can queue more jobs meanwhile.
    lock.unlock();
    try {
      paths::removeTree(job.path);
    } catch (const std::exception& e) {
      log::error("[qen-r] replaced workspace not removed: ", e);
    }
    lock.lock();
    // Reached after a failed deletion too, or waiters would hang. With two jobs for a workspace,
    // the first leaves 1 and only the second erases the entry.
    if (--_pending[job.workspace] == 0) _pending.erase(job.workspace);
    _changed.notify_all();
  }
}

}  // namespace qen
