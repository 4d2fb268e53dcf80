#include "services/servers/project_sftp_download.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/awaitables.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/scope_exit.h"
#include "core/settings.h"
#include "core/text.h"
#include "services/lan/ftp_upload.h"
#include "services/project/project_loader.h"
#include "services/servers/project_sftp_session.h"
#include "services/servers/sftp_transfer_watch.h"

namespace qen {

namespace {

long connectTimeoutSeconds() { return static_cast<long>(settings::integer("sftp_connect_timeout_s", 15, 1, 600)); }

std::uint64_t maxDownloadBytes() {
  return static_cast<std::uint64_t>(settings::integer("max_download_bytes", 4LL << 30, 1, 1LL << 50));
}

// A download must bring this much in every window, or it is given up.
std::uint64_t minProgressBytes() {
  return static_cast<std::uint64_t>(settings::integer("sftp_min_progress_bytes", 64 * 1024, 1, 1LL << 30));
}

unsigned progressWindowMs() {
  return static_cast<unsigned>(settings::integer("sftp_progress_window_ms", 30000, 100, 3600000));
}

// Connecting and logging in are bounded by the connect time-out (libssh's
// own); opening the channel and the file get one window more.
std::shared_ptr<SftpTransferWatch> newWatch() {
  const unsigned window = progressWindowMs();
  return std::make_shared<SftpTransferWatch>(minProgressBytes(), window,
                                             static_cast<unsigned>(connectTimeoutSeconds()) * 1000 + window);
}

gboolean checkWatch(gpointer data) {
  (*static_cast<std::shared_ptr<SftpTransferWatch>*>(data))->check(g_get_monotonic_time());
  return G_SOURCE_CONTINUE;
}

void dropWatch(gpointer data) { delete static_cast<std::shared_ptr<SftpTransferWatch>*>(data); }

// Looks at the watch on the main loop for as long as the returned source lives.
SourceId watchOnMainLoop(const std::shared_ptr<SftpTransferWatch>& watch) {
  return SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, watch->checkIntervalMs(), &checkWatch,
                                     new std::shared_ptr<SftpTransferWatch>(watch), &dropWatch));
}

// The temporary file of one download, shared by the waiting coroutine and the
// worker thread. Whichever side lets go last closes it; if the coroutine goes
// before the copy is committed (its owner was disposed), the file is removed
// and the worker stops at its next chunk.
struct PartialFile {
  std::string path;
  int fd = -1;
  std::atomic<bool> cancelled{false};

  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }
};

class PartialFileGuard {
 public:
  explicit PartialFileGuard(std::shared_ptr<PartialFile> file) : _file(std::move(file)) {}
  ~PartialFileGuard() {
    _file->cancelled = true;
    if (!_committed) g_unlink(_file->path.c_str());
  }
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  void commit() { _committed = true; }

 private:
  std::shared_ptr<PartialFile> _file;
  bool _committed = false;
};

std::shared_ptr<PartialFile> createPartialFile(const std::string& folder, const std::string& fileName) {
  auto file = std::make_shared<PartialFile>();
  // Hidden, and without a project extension: never listed as a project.
  std::string pattern = paths::join(folder, "." + fileName + ".part-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file->fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0644);
  if (file->fd < 0)
    throw FileSystemError(std::string("Cannot create the download file: ") + std::strerror(errno), folder);
  file->path = name.data();
  return file;
}

bool sameDigest(const std::string& a, const std::string& b) { return text::toLower(a) == text::toLower(b); }

}  // namespace

int ProjectSftpDownload::port() { return static_cast<int>(settings::integer("sftp_port", 22, 1, 65535)); }

std::string ProjectSftpDownload::knownHostsPath() {
  if (auto configured = settings::text("sftp_known_hosts_file"); configured && !configured->empty())
    return paths::absoluteNormalized(*configured);
  GCharPtr path(g_build_filename(g_get_user_data_dir(), "qen-r-player", "known_hosts", nullptr));
  return path.get();
}

Task<std::string> ProjectSftpDownload::downloadProject(std::string host, std::string login, std::string password,
                                                       std::string projectName,
                                                       std::optional<std::string> expectedMd5) {
  const std::string fileName = paths::basename(text::trim(projectName));
  if (fileName.empty() || fileName == "." || fileName == "/" || !ProjectLoader::isPlayerProjectFile(fileName))
    throw ProjectSftpException("Invalid project file name: " + projectName);
  const std::string remotePath = std::string(remoteFolder) + "/" + fileName;

  try {
    const std::string folder = co_await FtpUpload::uploadDir();
    const std::string localPath = paths::join(folder, fileName);
    auto partial = createPartialFile(folder, fileName);
    PartialFileGuard guard(partial);

    SftpEndpoint endpoint{host, port(), login, password, knownHostsPath(), connectTimeoutSeconds()};
    const std::uint64_t limit = maxDownloadBytes();
    auto watch = newWatch();
    // Also when the owner goes away mid-copy: the worker stops at once
    // instead of waiting for a slow server's next chunk.
    ScopeExit cutWhenLeft([watch] { watch->abandon(); });
    SourceId watching = watchOnMainLoop(watch);
    auto copy = runOnWorker([endpoint, remotePath, partial, limit, watch] {
      try {
        ProjectSftpSession session(endpoint, watch.get());
        return session.copyInto(remotePath, partial->fd, limit, partial->cancelled);
      } catch (...) {
        // Cut for want of progress: say so, whatever libssh made of it.
        if (watch->stalled()) throw std::runtime_error(watch->stallText());
        throw;
      }
    });
    SftpCopyResult copied = co_await copy;
    watching.reset();

    if (!paths::isRegularFile(partial->path)) throw ProjectSftpException("Download failed: " + localPath);
    if (expectedMd5 && !expectedMd5->empty() && !sameDigest(*expectedMd5, copied.md5)) {
      // The guard removes the bad copy; an earlier one at localPath stays.
      throw ProjectSftpException("Checksum mismatch for " + fileName + " (expected " + *expectedMd5 + ", got " +
                                 copied.md5 + ")");
    }
    if (g_rename(partial->path.c_str(), localPath.c_str()) != 0)
      throw FileSystemError(std::string("Cannot replace the project file: ") + std::strerror(errno), localPath);
    guard.commit();
    if (!paths::isRegularFile(localPath)) throw ProjectSftpException("Download failed: " + localPath);
    log::line("[SFTP] saved " + log::outside(localPath) + " from " + log::outside(host + remotePath));
    co_return localPath;
  } catch (const ProjectSftpException&) {
    throw;
  } catch (const std::exception& e) {
    throw ProjectSftpException(host + ": " + e.what());
  }
}

}  // namespace qen
