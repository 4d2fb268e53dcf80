#include "services/lan/ftp_upload_watcher.h"

#include <gio/gio.h>

#include <cerrno>
#include <optional>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "services/project/project_loader.h"

namespace qen {

namespace {

// Below the settle time, so a file that keeps growing keeps pushing its
// check back (GLib's default of 800 ms would let the check run mid-upload).
constexpr int kChangeRateLimitMs = 200;

// Size of a plain file, or none when it is missing (or no plain file).
Task<std::optional<long long>> sizeOf(std::string path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GFile* f = file.get();
  auto querying = gioCall<std::optional<long long>>(
      [f](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_file_query_info_async(f, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, G_PRIORITY_DEFAULT, c, cb, d);
      },
      [](GObject* source, GAsyncResult* result) -> std::optional<long long> {
        GObjectPtr<GFileInfo> info(g_file_query_info_finish(G_FILE(source), result, nullptr));
        if (!info || g_file_info_get_file_type(info.get()) != G_FILE_TYPE_REGULAR) return std::nullopt;
        return static_cast<long long>(g_file_info_get_size(info.get()));
      });
  co_return co_await querying;
}

}  // namespace

struct FtpUploadWatcher::Timer {
  FtpUploadWatcher* watcher;
  std::string path;
};

FtpUploadWatcher::~FtpUploadWatcher() { stop(); }

void FtpUploadWatcher::start(const std::string& folder) {
  stop();
  _folder = paths::absoluteNormalized(folder);
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
    int code = errno;
    throw Error("cannot make the folder " + folder + ": " + g_strerror(code));
  }
  GObjectPtr<GFile> dir(g_file_new_for_path(folder.c_str()));
  GError* error = nullptr;
  GObjectPtr<GFileMonitor> monitor(g_file_monitor_directory(dir.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &error));
  throwIfError(error);
  g_file_monitor_set_rate_limit(monitor.get(), kChangeRateLimitMs);
  g_signal_connect(monitor.get(), "changed", G_CALLBACK(&FtpUploadWatcher::_onChanged), this);
  _monitor = std::move(monitor);
}

void FtpUploadWatcher::stop() {
  _restart.reset();
  if (_monitor) {
    g_signal_handlers_disconnect_by_data(_monitor.get(), this);
    g_file_monitor_cancel(_monitor.get());
    _monitor.reset();
  }
  _timers.clear();
  _checks.cancelAll();
}

void FtpUploadWatcher::_onChanged(GFileMonitor*, void* file, void*, int event, void* self) {
  // Moves and renames inside the folder do not count: an editor that renames
  // its upload sends a notice instead.
  auto* watcher = static_cast<FtpUploadWatcher*>(self);
  std::string path = takeString(g_file_get_path(G_FILE(file)));
  if (path.empty()) return;
  path = paths::absoluteNormalized(path);
  // The folder itself went away: a monitor of a deleted folder never reports again.
  if (event == G_FILE_MONITOR_EVENT_DELETED && path == watcher->_folder) {
    watcher->_folderGone();
    return;
  }
  if (event != G_FILE_MONITOR_EVENT_CREATED && event != G_FILE_MONITOR_EVENT_CHANGED) return;
  if (ProjectLoader::isPlayerProjectFile(path)) watcher->schedule(path);
}

void FtpUploadWatcher::_folderGone() {
  if (_restart) return;
  log::line("[FTP] uploads folder was deleted; making it again: " + _folder);
  _restart = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, 0, reinterpret_cast<GSourceFunc>(&_onRestart), this,
                                         nullptr));
}

int FtpUploadWatcher::_onRestart(void* data) {
  auto* self = static_cast<FtpUploadWatcher*>(data);
  self->_restart.release();  // this source ends by returning G_SOURCE_REMOVE
  std::string folder = self->_folder;
  try {
    self->start(folder);
    if (self->_restartFailedLogged) log::line("[FTP] watching the uploads folder again: " + folder);
    self->_restartFailedLogged = false;
  } catch (const std::exception& e) {
    if (!self->_restartFailedLogged) log::error("[FTP] cannot watch the uploads folder again (retrying): ", e);
    self->_restartFailedLogged = true;
    self->_folder = folder;
    self->_restart = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, restartMs,
                                                 reinterpret_cast<GSourceFunc>(&_onRestart), self, nullptr));
  }
  return G_SOURCE_REMOVE;
}

void FtpUploadWatcher::schedule(const std::string& path) {
  auto* timer = new Timer{this, path};
  guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, settleMs, reinterpret_cast<GSourceFunc>(&_onSettled), timer,
                                [](gpointer p) { delete static_cast<Timer*>(p); });
  _timers[path] = SourceId(id);  // replaces (and removes) the file's earlier timer
}

int FtpUploadWatcher::_onSettled(void* data) {
  auto* timer = static_cast<Timer*>(data);
  FtpUploadWatcher* self = timer->watcher;
  std::string path = timer->path;
  auto it = self->_timers.find(path);
  if (it != self->_timers.end()) {
    it->second.release();  // this source ends by returning G_SOURCE_REMOVE
    self->_timers.erase(it);
  }
  self->_checks.spawn(self->_whenStable(path), "[FTP] upload check failed: ");
  return G_SOURCE_REMOVE;
}

Task<void> FtpUploadWatcher::_whenStable(std::string path) {
  long long previous = -1;
  for (int poll = 0; poll < maxPolls; ++poll) {
    auto reading = sizeOf(path);
    auto size = co_await std::move(reading);
    if (!size || !ProjectLoader::isPlayerProjectFile(path)) co_return;
    if (isBusy && isBusy(path)) {
      schedule(path);  // still being uploaded: look again once it has settled
      co_return;
    }
    if (*size > 0 && *size == previous) {
      _report(path);
      co_return;
    }
    previous = *size;
    co_await sleepMs(pollMs);
  }
  // Never the same size twice: reported anyway, if it is still there.
  auto reading = sizeOf(path);
  auto size = co_await std::move(reading);
  if (size) _report(path);
}

void FtpUploadWatcher::_report(const std::string& path) {
  if (onReady) onReady(path);
}

}  // namespace qen
