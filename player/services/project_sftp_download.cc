/*
 * Fetches one project file over SFTP into the uploads folder and swaps it in under its own name
 * once it has been accepted. The coroutine checks the name, creates a temporary file next to the
 * target and lets a worker thread run the blocking session that fills it. Both sides share that
 * file, so either may finish first. Back in the coroutine the digest is compared, the file renamed
 * and the clean-up guard told to stand down, in that order. Failures inside the transfer reach the
 * caller as ProjectSftpException.
 */
#include "services/project_sftp_download.h"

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
#include "core/settings.h"
#include "core/text.h"
#include "services/ftp_upload.h"
#include "services/project_loader.h"
#include "services/project_sftp_session.h"

namespace qen {

namespace {

// In seconds: 15 by default, with 1 and 600 as the setting's bounds.
long connectTimeoutSeconds() { return static_cast<long>(settings::integer("sftp_connect_timeout_s", 15, 1, 600)); }

// The default is 4 << 30 = 4294967296 bytes (4 GiB). The LL suffixes are needed because neither
// shift fits a 32-bit int.
std::uint64_t maxDownloadBytes() {
  return static_cast<std::uint64_t>(settings::integer("max_download_bytes", 4LL << 30, 1, 1LL << 50));
}

// The temporary file of one download, shared by the waiting coroutine and the
// worker thread. Whichever side lets go last closes it; if the coroutine goes
// before the copy is committed (its owner was disposed), the file is removed
// and the worker stops at its next chunk.
struct PartialFile {
  std::string path;
  // Stays -1 when no file was created, which the destructor takes as nothing to close.
  int fd = -1;
  // Atomic because the coroutine's side sets it while the worker may be reading it.
  std::atomic<bool> cancelled{false};

  // Closing here, not in the guard, keeps the descriptor valid for a worker that is still writing
  // after the coroutine has gone.
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }
};

class PartialFileGuard {
 public:
  explicit PartialFileGuard(std::shared_ptr<PartialFile> file) : _file(std::move(file)) {}
  ~PartialFileGuard() {
    // Set after a commit too, which does no harm: by then the worker has returned its result.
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

// Creates and opens the file in the target folder itself, so that the later rename stays within
// one file system. For "hall.vesk" the pattern is ".hall.vesk.part-XXXXXX".
std::shared_ptr<PartialFile> createPartialFile(const std::string& folder, const std::string& fileName) {
  auto file = std::make_shared<PartialFile>();
  // Hidden, and without a project extension: never listed as a project.
  std::string pattern = paths::join(folder, "." + fileName + ".part-XXXXXX");
  // g_mkstemp_full overwrites the six X characters in place, so it needs a writable,
  // null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file->fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0644);
  if (file->fd < 0)
    throw FileSystemError(std::string("Cannot create the download file: ") + std::strerror(errno), folder);
  // The buffer now holds the name that was really created. On a failure above the path stays
  // empty, and no guard exists yet to remove it.
  file->path = name.data();
  return file;
}

// Hex digits may come in either case: "AB12" and "ab12" are the same digest.
bool sameDigest(const std::string& a, const std::string& b) { return text::toLower(a) == text::toLower(b); }

}  // namespace

int ProjectSftpDownload::port() { return static_cast<int>(settings::integer("sftp_port", 22, 1, 65535)); }

// An empty setting counts as not set and leads to the file in the user's data folder.
std::string ProjectSftpDownload::knownHostsPath() {
  if (auto configured = settings::text("sftp_known_hosts_file"); configured && !configured->empty())
    return paths::absoluteNormalized(*configured);
  GCharPtr path(g_build_filename(g_get_user_data_dir(), "qen-r-player", "known_hosts", nullptr));
  return path.get();
}

// The arguments are taken by value because they are still needed after the coroutine has been
// suspended.
Task<std::string> ProjectSftpDownload::downloadProject(std::string host, std::string login, std::string password,
                                                       std::string projectName,
                                                       std::optional<std::string> expectedMd5) {
  // A folder in the given name is dropped, so "halls/hall.vesk" is fetched and stored as
  // "hall.vesk" and cannot lead out of the two folders.
  const std::string fileName = paths::basename(text::trim(projectName));
  if (fileName.empty() || fileName == "." || fileName == "/" || !ProjectLoader::isPlayerProjectFile(fileName))
    throw ProjectSftpException("Invalid project file name: " + projectName);
  const std::string remotePath = std::string(remoteFolder) + "/" + fileName;

  try {
    // From here on, errors derived from std::exception are turned into ProjectSftpException below.
    const std::string folder = co_await FtpUpload::uploadDir();
    const std::string localPath = paths::join(folder, fileName);
    auto partial = createPartialFile(folder, fileName);
    // Declared before the transfer starts, so an exception or the destruction of this coroutine
    // while it waits removes the temporary file.
    PartialFileGuard guard(partial);

    // The settings are read here, before the worker starts, and go to it as plain values.
    SftpEndpoint endpoint{host, port(), login, password, knownHostsPath(), connectTimeoutSeconds()};
    const std::uint64_t limit = maxDownloadBytes();
    // Captures copies, including a share of the partial file. The worker therefore touches nothing
    // in the coroutine's frame, which may be gone before it ends.
    auto copy = runOnWorker([endpoint, remotePath, partial, limit] {
      ProjectSftpSession session(endpoint);
      return session.copyInto(remotePath, partial->fd, limit, partial->cancelled);
    });
    SftpCopyResult copied = co_await copy;

    if (!paths::isRegularFile(partial->path)) throw ProjectSftpException("Download failed: " + localPath);
    // Without an expected digest, or with an empty one, the copy is accepted as it came.
    if (expectedMd5 && !expectedMd5->empty() && !sameDigest(*expectedMd5, copied.md5)) {
      // The guard removes the bad copy; an earlier one at localPath stays.
      throw ProjectSftpException("Checksum mismatch for " + fileName + " (expected " + *expectedMd5 + ", got " +
                                 copied.md5 + ")");
    }
    // The rename replaces an existing project in one step: a reader opens either the old file or
    // the new one, not a half-written mix.
    if (g_rename(partial->path.c_str(), localPath.c_str()) != 0)
      throw FileSystemError(std::string("Cannot replace the project file: ") + std::strerror(errno), localPath);
    // Must follow the rename. Committing earlier would leave the temporary file behind if the
    // rename failed.
    guard.commit();
    if (!paths::isRegularFile(localPath)) throw ProjectSftpException("Download failed: " + localPath);
    log::line("[SFTP] saved " + log::outside(localPath) + " from " + log::outside(host + remotePath));
    co_return localPath;
  } catch (const ProjectSftpException&) {
    // Already the promised type, so it passes on without the host prefix added below.
    throw;
  } catch (const std::exception& e) {
    throw ProjectSftpException(host + ": " + e.what());
  }
}

}  // namespace qen
