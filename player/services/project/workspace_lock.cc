/*
 * Opens the lock file beside a workspace and flocks it, either waiting or giving up at once. The
 * descriptor in _file is the lock. As flock belongs to each separate open, two loads in one
 * process exclude each other too.
 */
#include "services/project/workspace_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "services/project/workspace_site.h"

namespace qen {

std::string WorkspaceLock::lockFileOf(const std::string& workspace) {
  std::string name = ".";  // built step by step: g++ 12 warns falsely on "." + std::string
  name += paths::basename(workspace);
  name += ".lock";
  return paths::join(paths::dirname(workspace), name);
}

WorkspaceLock::WorkspaceLock(const std::string& workspace) {
  const std::string path = lockFileOf(workspace);
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, and with it the
  // lock, beyond this object's life.
  _file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!_file) {
    int error = errno;
    std::string message = std::string("Cannot create lock file: ") + std::strerror(error);
    if (WorkspaceSite::refusesWrites(error)) throw FolderNotWritableError(message, path);
    throw FileSystemError(message, path);
  }
  while (::flock(_file.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Some network file systems have no locks: loads in this process still
    // wait for each other (the caller serialises them).
    if (errno == ENOLCK || errno == EOPNOTSUPP) {
      log::line("[qen-r] workspace not locked against other processes (" + std::string(std::strerror(errno)) +
                "): " + path);
      // Construction succeeds with the file open but not locked.
      return;
    }
    throw FileSystemError(std::string("Cannot lock workspace: ") + std::strerror(errno), path);
  }
}

std::unique_ptr<WorkspaceLock> WorkspaceLock::tryTake(const std::string& workspace) {
  std::unique_ptr<WorkspaceLock> lock(new WorkspaceLock);
  lock->_file.reset(::open(lockFileOf(workspace).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock->_file) return nullptr;
  int result;
  while ((result = ::flock(lock->_file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Held elsewhere and no lock support both end here: unlike the constructor, this never hands out
  // an unlocked object.
  if (result != 0) return nullptr;
  return lock;
}

}  // namespace qen
