#pragma once

#include <chrono>
#include <string>

namespace qen {

// Whether a project file arrived whole, judged from its content alone: a
// bundle must be a ZIP whose central directory reads and whose entries'
// sizes fit in the file; a plain project document must parse as a JSON
// object. A file cut off in transit fails this; a whole file that the loader
// could still refuse for other reasons may pass.
class ProjectFileCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // What is wrong with the project file open at `fd` (read only, at its
  // start) named `name` (its extension tells the kind), or "" when it looks
  // whole. Names that are no project file always pass. Blocking: run it on a
  // worker thread. Gives up with a problem once `deadline` has passed.
  static std::string problemWith(int fd, const std::string& name, Clock::time_point deadline);
};

}  // namespace qen
