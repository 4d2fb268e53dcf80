#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qen {

// Deletes workspace versions that no load uses any more (and folders that a
// workspace link replaced) in the background, so that a new project is shown
// without waiting for hundreds of files to go. The work is owned: the next load
// of the same workspace waits for it, and so does the end of the process.
class WorkspaceJanitor {
 public:
  // The process's janitor; the process waits for it when it exits.
  static WorkspaceJanitor& instance();

  // Deletes `path` (the previous contents of `workspace`) on the janitor's thread.
  void remove(const std::string& workspace, std::string path);
  // Blocks until every deletion handed in for `workspace` has ended.
  void waitFor(const std::string& workspace);
  // Blocks until nothing is left to delete.
  void waitForAll();
  // Finishes what is queued and ends the thread; later deletions are done
  // right away on the caller's thread.
  void close();

  WorkspaceJanitor() = default;
  ~WorkspaceJanitor() { close(); }
  WorkspaceJanitor(const WorkspaceJanitor&) = delete;
  WorkspaceJanitor& operator=(const WorkspaceJanitor&) = delete;

 private:
  struct Job {
    std::string workspace;
    std::string path;
  };
  void _run();

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Job> _queue;
  std::map<std::string, int> _pending;  // per workspace: queued or running
  bool _closing = false;
  std::thread _thread;
};

}  // namespace qen
