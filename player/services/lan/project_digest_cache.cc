#include "services/lan/project_digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "services/lan/ftp/ftp_file_hash.h"
#include "services/lan/ftp/ftp_path_resolver.h"
#include "services/lan/ftp/owned_fd.h"

namespace qen {

namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::string ProjectDigestCache::sha256(const std::string& path) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat before {};
  if (file.get() < 0 || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
  auto identityOf = [](const struct stat& st) {
    return Identity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  };
  const Identity identity = identityOf(before);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (path == _path && identity == _identity) return _hex;
  }
  std::string hex;
  try {
    hex = FtpFileHash::ofFile(file.get(), "SHA-256").hex;
  } catch (const FtpFileError&) {
    return {};
  }
  struct stat after {};
  const bool unchanged = ::fstat(file.get(), &after) == 0 && identityOf(after) == identity;
  std::lock_guard<std::mutex> lock(_mutex);
  ++_hashed;
  // A file written while it was read is not remembered: its hash may mix two versions.
  if (unchanged) {
    _path = path;
    _identity = identity;
    _hex = hex;
  }
  return hex;
}

size_t ProjectDigestCache::filesHashed() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _hashed;
}

}  // namespace qen
