#include "services/project/workspace_hold.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace qen {

namespace {

int openFolder(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int lockNow(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

WorkspaceHold::WorkspaceHold(std::string version) : _version(std::move(version)), _folder(openFolder(_version)) {
  if (!_folder) throw FileSystemError(std::string("Cannot open workspace: ") + std::strerror(errno), _version);
  // Waits at most for another process's isHeld() test, which holds its
  // exclusive lock only for a moment.
  if (lockNow(_folder.get(), LOCK_SH) != 0 && errno != ENOLCK && errno != EOPNOTSUPP)
    throw FileSystemError(std::string("Cannot hold workspace: ") + std::strerror(errno), _version);
}

bool WorkspaceHold::isHeld(const std::string& version) {
  paths::UniqueFd folder(openFolder(version));
  if (!folder) return false;
  if (lockNow(folder.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released when `folder` closes
  return errno == EWOULDBLOCK;
}

}  // namespace qen
