#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"

typedef struct _GFileMonitor GFileMonitor;

namespace qen {

// Watches one folder and reports each project file once it has stopped
// growing: every change pushes the file's check 700 ms back; the check then
// waits until two size readings 150 ms apart agree (at most 20 readings).
class FtpUploadWatcher {
 public:
  using Ready = std::function<void(const std::string& path)>;
  using Busy = std::function<bool(const std::string& path)>;

  FtpUploadWatcher() = default;
  FtpUploadWatcher(const FtpUploadWatcher&) = delete;
  FtpUploadWatcher& operator=(const FtpUploadWatcher&) = delete;
  ~FtpUploadWatcher();

  // Where finished uploads go.
  Ready onReady;
  // Files for which this returns true are still being written (by the
  // player's own FTP server): their check starts over instead of reporting.
  Busy isBusy;

  // Watches `folder` (created if missing) for created and changed project
  // files; an earlier watch ends first. Throws when it cannot be watched.
  // When the folder itself is deleted, it is made again and watched anew
  // (logged; retried every second while that fails).
  void start(const std::string& folder);
  // Ends the watch, the pending settle times and checks.
  void stop();
  bool watching() const { return static_cast<bool>(_monitor); }

  // Starts (or restarts) the settle time of one file.
  void schedule(const std::string& path);
  size_t pendingCount() const { return _timers.size() + _checks.activeCount(); }

  static constexpr unsigned settleMs = 700;
  static constexpr unsigned pollMs = 150;
  static constexpr int maxPolls = 20;
  static constexpr unsigned restartMs = 1000;

 private:
  struct Timer;
  static void _onChanged(GFileMonitor* monitor, void* file, void* other, int event, void* self);
  static int _onSettled(void* timer);
  static int _onRestart(void* self);
  void _folderGone();
  Task<void> _whenStable(std::string path);
  void _report(const std::string& path);

  std::string _folder;
  SourceId _restart;
  bool _restartFailedLogged = false;
  GObjectPtr<GFileMonitor> _monitor;
  std::map<std::string, SourceId> _timers;
  TaskScope _checks;  // last: destroyed first
};

}  // namespace qen
