/*
 * Listens for editors' TCP notices and acts on them by opening an uploaded project or calling the
 * check-device handler. start spawns _acceptLoop, which passes each socket to _admit; an admitted
 * one gets a _serve task that feeds its bytes to a NoticeLines. Complete notices come back through
 * _onNotice. An open request waits in _lookUp until its file is in the uploads folder and no
 * longer being written, then goes through _dispatchOpen to the installed opener. _connections and
 * _openByAddress must change together, since the limits are checked against both.
 */
#include "services/lan/project_notify_tcp.h"

#include <glib.h>
#include <sys/stat.h>

#include <vector>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/socket_wait.h"
#include "core/sockets.h"
#include "core/text.h"
#include "services/lan/ftp_upload.h"
#include "services/lan/player_ftp.h"
#include "services/project/project_loader.h"
#include "services/servers/remote_project_controller.h"
#include "services/platform/ui_dispatch.h"
#include "services/lan/upload_hand_off.h"

namespace qen {

namespace {

// Files awaited at once; a flood of notices beyond this is dropped.
constexpr size_t kMaxLookups = 32;
// One line a minute per address and kind of event (refused, timed out).
constexpr std::int64_t kLogEveryUs = 60 * G_USEC_PER_SEC;
// Addresses remembered for that; strangers beyond it are forgotten first.
constexpr size_t kMaxLogNotes = 256;
// Names listed in a "file not found" line.
constexpr size_t kMaxListedFiles = 100;

// Prefers the folder the FTP server already found; when that start has not got so far, the folder
// is looked up here, so notices do not depend on a running server.
Task<std::string> playerUploadsFolder() {
  if (auto folder = PlayerFtp::uploadsDir()) co_return *folder;
  auto finding = FtpUpload::uploadDir();
  co_return co_await std::move(finding);
}

// Serves only the "file not found" log line. Links and folders are skipped, and a folder that
// cannot be opened gives "[]".
std::string listPlainFiles(const std::string& folder) {
  std::vector<std::string> names;
  bool more = false;
  if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      struct stat st {};
      if (::lstat(paths::join(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Tested before adding, so the dots appear only when a plain file beyond the limit really
      // exists; exactly 100 files are listed without them.
      if (names.size() == kMaxListedFiles) {
        more = true;
        break;
      }
      names.push_back(name);
    }
    g_dir_close(dir);
  }
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  if (more) out += ", ...";
  return out + "]";
}

}  // namespace

ProjectNotifyTcp::ProjectNotifyTcp() : ProjectNotifyTcp(Options{}) {}

ProjectNotifyTcp::ProjectNotifyTcp(Options options) : _options(std::move(options)) {
  if (!_options.uploadsFolder) _options.uploadsFolder = playerUploadsFolder;
  if (!_options.isUploading) _options.isUploading = [](const std::string& path) { return PlayerFtp::isUploading(path); };
  _maxConnections = static_cast<size_t>(settings::integer("notify_max_connections", 32, 1, 1000));
  _maxPerAddress = static_cast<size_t>(settings::integer("notify_max_per_address", 4, 1, 1000));
  _lineTimeoutS = static_cast<int>(settings::integer("notify_line_timeout_s", 5, 1, 3600));
}

ProjectNotifyTcp::~ProjectNotifyTcp() {
  // Tasks are cancelled before the listener is closed, because _acceptLoop waits on that socket.
  _tasks.cancelAll();
  if (_listener) g_socket_close(_listener.get(), nullptr);
}

// ---------------------------------------------------------------- names

std::optional<std::string> ProjectNotifyTcp::_normalizeFilename(const std::string& name) {
  return NoticeLines::projectFileName(name);
}

std::optional<std::string> ProjectNotifyTcp::parseDownloadedProjectName(const std::string& line) {
  return NoticeLines::projectName(line);
}

// Maps a notice's name to a path directly inside the uploads folder, or none. Folders in the name
// are dropped rather than refused: "../../a" is looked up as "a" in the folder itself. The result
// also requires an existing plain file with a project file name, so none can simply mean that the
// upload has not arrived yet.
std::optional<std::string> ProjectNotifyTcp::_safeFileInUpload(const std::string& folder, const std::string& name) {
  std::string root = paths::absoluteNormalized(folder);
  std::string base = NoticeLines::bareName(name);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  std::string candidate = paths::normalize(root + "/" + base);
  if (!paths::isInside(candidate, root)) return std::nullopt;
  struct stat st {};
  // A link is never followed: it could point anywhere.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!ProjectLoader::isPlayerProjectFile(base)) return std::nullopt;
  return candidate;
}

// ---------------------------------------------------------------- connections

Task<void> ProjectNotifyTcp::start() {
  if (_listener) co_return;
  int port = static_cast<int>(settings::integer("notify_tcp_port", defaultPort, 0, 65535));
  try {
    _listener = sockets::listenTcp4("0.0.0.0", port, 16);
  } catch (const std::exception& e) {
    log::error("[TCP notify] listen :" + std::to_string(port) + " failed: ", e);
    // Passed on so that the caller learns of the failure; _listener is still empty then, and start
    // can be called again.
    throw;
  }
  // Read back from the socket, because a configured port of 0 lets the system choose one.
  _port = sockets::localPort(_listener.get());
  log::line("[TCP notify] listening 0.0.0.0:" + std::to_string(_port));
  _tasks.spawn(_acceptLoop(), "[TCP notify] accepting failed: ");
}

Task<void> ProjectNotifyTcp::_acceptLoop() {
  while (true) {
    co_await socketReady(_listener.get(), G_IO_IN);
    // One readiness report can stand for several waiting connections, so they are accepted until
    // the socket would block.
    while (true) {
      GError* error = nullptr;
      GObjectPtr<GSocket> socket(g_socket_accept(_listener.get(), nullptr, &error));
      if (!socket) {
        bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(error);
        if (!again) co_await sleepMs(200);  // out of descriptors: do not spin
        break;
      }
      _admit(std::move(socket));
    }
  }
}

void ProjectNotifyTcp::_admit(GObjectPtr<GSocket> socket) {
  std::string address = sockets::peerAddressText(socket.get());
  size_t fromAddress = _openByAddress.count(address) ? _openByAddress.at(address) : 0;
  std::string refusal;
  // The limit per address is tested first, so its reason is the one logged when both are reached.
  // With the default of 4, a fifth connection from one address is refused with "4 open from this
  // address".
  if (fromAddress >= _maxPerAddress)
    refusal = std::to_string(fromAddress) + " open from this address";
  else if (_connections.size() >= _maxConnections)
    refusal = std::to_string(_connections.size()) + " open";
  if (!refusal.empty()) {
    g_socket_close(socket.get(), nullptr);
    _logForAddress(address, "refused", "connection from " + address + " refused: " + refusal);
    return;
  }
  // _serve reads first and waits only when told the read would block; a blocking socket would
  // stall the loop there.
  g_socket_set_blocking(socket.get(), FALSE);
  std::uint64_t id = _nextId++;
  // Stored before the task is spawned, because _serve looks its entry up by id as its first step.
  _connections.emplace(id, Connection{NoticeLines([this](const Notice& notice) { _onNotice(notice); }), address});
  ++_openByAddress[address];
  _tasks.spawn(_serve(id, std::move(socket)), "[TCP notify] connection failed: ");
}

Task<void> ProjectNotifyTcp::_serve(std::uint64_t id, GObjectPtr<GSocket> socket) {
  // This reference points into the map entry, so the entry must stay until the loop is over;
  // _closed removes it only after that.
  NoticeLines& lines = _connections.at(id).lines;
  const std::int64_t lineTimeoutUs = static_cast<std::int64_t>(_lineTimeoutS) * G_USEC_PER_SEC;
  // A notice must come within the time limit, however slowly its bytes trickle in.
  std::int64_t deadline = g_get_monotonic_time() + lineTimeoutUs;
  char buffer[4096];
  while (true) {
    GError* error = nullptr;
    gssize n = g_socket_receive(socket.get(), buffer, sizeof buffer, nullptr, &error);
    if (n > 0) {
      unsigned long long before = _noticesHandled;
      lines.receive(buffer, static_cast<size_t>(n));
      // Only a handled notice renews the deadline. Unrecognized lines and partial bytes do not, so
      // with the default of 5 s a peer sending nothing useful is closed once it pauses after that
      // time.
      if (_noticesHandled != before) deadline = g_get_monotonic_time() + lineTimeoutUs;
      if (lines.pendingBytes() > maxLineBytes) {
        log::line("[TCP notify] line longer than " + std::to_string(maxLineBytes) + " bytes; connection closed");
        break;
      }
      continue;
    }
    if (n == 0) {
      // The peer closed its side, so text without a line feed is now complete and gets its chance
      // as the last line.
      lines.finish();
      break;
    }
    bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    if (!again) break;  // an error drops whatever was pending
    std::int64_t leftMs = (deadline - g_get_monotonic_time()) / 1000;
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as timed
    // out.
    if (leftMs <= 0 || !co_await socketReady(socket.get(), G_IO_IN, static_cast<int>(leftMs))) {
      const std::string& address = _connections.at(id).address;
      _logForAddress(address, "timed out",
                     "connection from " + address + " closed: no notice within " + std::to_string(_lineTimeoutS) +
                         " s");
      break;
    }
  }
  _closed(id);
  g_socket_close(socket.get(), nullptr);
}

void ProjectNotifyTcp::_closed(std::uint64_t id) {
  auto it = _connections.find(id);
  if (it == _connections.end()) return;
  auto open = _openByAddress.find(it->second.address);
  // An address is erased when its count reaches 0, so the map holds only addresses with open
  // connections.
  if (open != _openByAddress.end() && --open->second == 0) _openByAddress.erase(open);
  _connections.erase(it);
}

// Limits repeated reports by kind and address. If a first refusal is logged and five more follow
// within the minute, those are only counted; the next one after the minute is logged with "(5 more
// refused since the last report)" and the count restarts at 0.
void ProjectNotifyTcp::_logForAddress(const std::string& address, const std::string& what, const std::string& text) {
  const std::string key = what + " " + address;
  const std::int64_t now = g_get_monotonic_time();
  auto it = _logNotes.find(key);
  if (it != _logNotes.end() && now - it->second.loggedUs < kLogEveryUs) {
    ++it->second.since;
    return;
  }
  std::string line = "[TCP notify] " + text;
  if (it != _logNotes.end() && it->second.since > 0)
    line += " (" + std::to_string(it->second.since) + " more " + what + " since the last report)";
  log::line(line);
  if (it == _logNotes.end()) {
    if (_logNotes.size() >= kMaxLogNotes) {
      // Forget what is older than a report period; if nothing is, forget all.
      std::erase_if(_logNotes, [now](const auto& note) { return now - note.second.loggedUs >= kLogEveryUs; });
      if (_logNotes.size() >= kMaxLogNotes) _logNotes.clear();
    }
    it = _logNotes.emplace(key, LogNote{}).first;
  }
  it->second = LogNote{now, 0};
}

void ProjectNotifyTcp::_onNotice(const Notice& notice) {
  // _serve compares this count before and after receive to see whether the bytes held a notice.
  // The count is shared by the connections, but receive does not suspend, so a change comes from
  // the bytes just passed in.
  ++_noticesHandled;
  if (notice.kind == Notice::Kind::checkDevice)
    _dispatchCheckDevice();
  else
    _openDownloadedFile(notice.projectName);
}

// ---------------------------------------------------------------- opening

void ProjectNotifyTcp::_openDownloadedFile(const std::string& name) {
  if (_lookups.activeCount() >= kMaxLookups) {
    log::line("[TCP notify] too many files awaited; dropped \"" + log::outside(name) + "\"");
    return;
  }
  _lookups.spawn(_lookUp(name), "[TCP notify] open file failed: ");
}

// Takes the name by value, because the task goes on after the notice that held it is gone. Only
// misses use up the lookups, and each is followed by a pause: with 3 lookups and an interval of
// 500 ms, a file that never appears is given up after about 1.5 s.
Task<void> ProjectNotifyTcp::_lookUp(std::string name) {
  auto finding = _options.uploadsFolder();
  std::string folder = co_await std::move(finding);
  log::line("[TCP notify] open \"" + log::outside(name) + "\" in " + folder);
  int lookups = 0;
  while (lookups < _options.lookups) {
    auto found = _safeFileInUpload(folder, name);
    if (found && !_options.isUploading(*found)) {
      log::line("[TCP notify] found " + log::outside(*found));
      _dispatchOpen(*found);
      co_return;
    }
    // A file still being uploaded is waited for without counting.
    if (!found) ++lookups;
    co_await sleepMs(_options.lookupIntervalMs);
  }
  log::line("[TCP notify] file not found: \"" + log::outside(name) + "\" in " + folder +
              "; files: " + log::outside(listPlainFiles(folder), 4096));
}

void ProjectNotifyTcp::_dispatchOpen(const std::string& path) {
  // A notice is an explicit request: it opens its file even when the folder
  // watcher handed this upload on a moment ago (the opener may have merged
  // that hand-over away for a later one). Recorded, so that the watcher's own
  // report of this upload, which may still come, is dropped.
  UploadHandOff::record(path);
  // The callback may run after this object is gone, so alive is tested before any member is
  // touched. Whether the project is already shown is asked at that moment, not when the notice
  // arrived.
  UiDispatch::afterFrame([alive = _life.watch(), this, path] {
    if (!alive) return;
    if (isCurrentProject && isCurrentProject(path)) {
      log::line("[TCP notify] already shown: " + log::outside(path));
      return;
    }
    // Without an installed opener the request goes to the remote project controller, as finished
    // uploads do at start.
    if (!onOpenFile) {
      RemoteProjectController::instance().requestOpen(path);
      return;
    }
    // Catches what the opener throws while being called; a failure inside the spawned task is
    // reported under the text given to spawn.
    try {
      _handlers.spawn(onOpenFile(path), "[TCP notify] open failed: ");
    } catch (const std::exception& e) {
      log::error("[TCP notify] open failed: ", e);
    }
  });
}

void ProjectNotifyTcp::_dispatchCheckDevice() {
  if (!onCheckDevice) {
    log::line("[TCP notify] check device: no handler");
    return;
  }
  UiDispatch::forDialog([alive = _life.watch(), this] {
    // The handler is tested again, because it may have been removed between the notice and this
    // call.
    if (!alive || !onCheckDevice) return;
    try {
      _handlers.spawn(onCheckDevice(), "[TCP notify] check device failed: ");
    } catch (const std::exception& e) {
      log::error("[TCP notify] check device failed: ", e);
    }
  });
}

}  // namespace qen
