#pragma once

#include <optional>
#include <string>

#include "core/task.h"

namespace qen {

// MD5 of project files, for comparing a local copy with a server's digest.
class ProjectFileMd5 {
 public:
  // Lower-case hex digest (32 characters) of the file, computed on a worker
  // thread so that a large bundle never stalls frames; none when no regular
  // file is there (also when it vanished before it was read). A read error
  // reaches the caller.
  static Task<std::optional<std::string>> hexOfPath(std::string path);
  // The same, blocking: for worker threads.
  static std::optional<std::string> hexOfPathBlocking(const std::string& path);
};

}  // namespace qen
