#include "services/project/workspace_uploads_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/paths.h"

namespace qen {

namespace {

int lockNow(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

int openLockFile(const std::string& folder) {
  return ::open(UploadsFolderLock::lockFileOf(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// The holds of this process, one per folder, for its whole life.
std::mutex& heldMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, paths::UniqueFd>& held() {
  static auto* folders = new std::map<std::string, paths::UniqueFd>;
  return *folders;
}

}  // namespace

std::string UploadsFolderLock::lockFileOf(const std::string& folder) {
  return paths::join(folder, ".qen-r-uploads.lock");
}

paths::UniqueFd UploadsFolderLock::_openAlone(const std::string& folder) {
  {
    std::lock_guard lock(heldMutex());
    if (held().contains(folder)) return {};  // this process uses it already
  }
  paths::UniqueFd fd(openLockFile(folder));
  // Held elsewhere, or no locks here: not alone as far as can be known.
  if (!fd || lockNow(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

void UploadsFolderLock::_keepShared(const std::string& folder, paths::UniqueFd alone) {
  std::lock_guard lock(heldMutex());
  if (held().contains(folder)) return;
  paths::UniqueFd fd = alone ? std::move(alone) : paths::UniqueFd(openLockFile(folder));
  if (!fd) return;
  // Waits at most for another player's start-up clean-up.
  lockNow(fd.get(), LOCK_SH);
  held()[folder] = std::move(fd);
}

}  // namespace qen
