/*
 * Hashes a file in 1 MiB chunks with GLib's MD5, so memory use does not grow with the file. The
 * awaitable form checks the path first, then runs the blocking one on a worker.
 */
#include "services/project/project_file_md5.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/awaitables.h"
#include "core/error.h"
#include "core/paths.h"

namespace qen {

std::optional<std::string> ProjectFileMd5::hexOfPathBlocking(const std::string& path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or parent folder means "no file"; other open failures, such as denied
    // permission, throw.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw FileSystemError(std::string("Cannot read file: ") + std::strerror(errno), path);
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // Asked of the open descriptor, so the answer concerns the very file being read; a directory
  // opens read-only without error and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::unique_ptr<GChecksum, void (*)(GChecksum*)> sum(g_checksum_new(G_CHECKSUM_MD5), g_checksum_free);
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(std::string("Cannot read file: ") + std::strerror(errno), path);
    }
    if (got == 0) break;
    g_checksum_update(sum.get(), buffer.data(), got);
  }
  return std::string(g_checksum_get_string(sum.get()));
}

Task<std::optional<std::string>> ProjectFileMd5::hexOfPath(std::string path) {
  if (path.empty() || !paths::isRegularFile(path)) co_return std::nullopt;
  auto digest = runOnWorker([path] { return hexOfPathBlocking(path); });
  co_return co_await digest;
}

}  // namespace qen
