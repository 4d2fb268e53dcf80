#pragma once

#include <string>

namespace qen {

// A private folder in the system's temporary folder for what a check must
// write (a bundle's unpacked workspace), removed whole when it goes, also
// after a failure: on the workspace janitor's thread, which
// ProjectLoader::waitForCleanup() and the end of the process wait for.
class CheckScratchFolder {
 public:
  CheckScratchFolder();
  ~CheckScratchFolder();
  CheckScratchFolder(const CheckScratchFolder&) = delete;
  CheckScratchFolder& operator=(const CheckScratchFolder&) = delete;

  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

}  // namespace qen
