/*
 * Computes SHA-256 digests of project files and remembers the latest ones by file identity. sha256
 * opens a path and calls sha256Of, which looks the identity up, hashes on a miss and stores the
 * result. _mutex guards the entries and the counter but is not held while a file is hashed.
 */
#include "services/lan/project_digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/lan/ftp/ftp_path_resolver.h"
#include "services/lan/ftp/owned_fd.h"

namespace qen {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::string ProjectDigestCache::sha256(const std::string& path) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  try {
    return sha256Of(file.get()).hex;
  } catch (const FtpFileError&) {
    return {};
  }
}

FtpFileHash::Result ProjectDigestCache::sha256Of(int fd) {
  auto identityOf = [](const struct stat& st) {
    return Identity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  };
  struct stat before {};
  if (::fstat(fd, &before) != 0) throw FtpFileError(std::string("cannot read the file: ") + std::strerror(errno), errno);
  if (!S_ISREG(before.st_mode)) throw FtpFileError("not a plain file", EISDIR);
  const Identity identity = identityOf(before);
  {
    // The lock ends with this block, so a long hash does not hold up other threads; two of them
    // may then hash the same file at once.
    std::lock_guard<std::mutex> lock(_mutex);
    auto known = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.identity == identity; });
    if (known != _entries.end()) return known->digest;
  }
  FtpFileHash::Result digest = FtpFileHash::ofFile(fd, "SHA-256");
  struct stat after {};
  const bool unchanged = ::fstat(fd, &after) == 0 && identityOf(after) == identity;
  std::lock_guard<std::mutex> lock(_mutex);
  ++_hashed;
  // A file written while it was read is not remembered: its hash may mix two versions.
  if (unchanged) {
    // Another thread may have stored the same file meanwhile; removing its entry keeps one per
    // identity.
    std::erase_if(_entries, [&](const Entry& e) { return e.identity == identity; });
    _entries.push_front({identity, digest});
    // A hit does not move an entry forward, so the one stored longest ago goes first.
    if (_entries.size() > maxFiles) _entries.pop_back();
  }
  return digest;
}

size_t ProjectDigestCache::filesHashed() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _hashed;
}

}  // namespace qen
