#pragma once

#include <string>

namespace qen {

// A private folder in the system's temporary folder for what a check must
// write (a bundle's unpacked workspace), removed whole when it goes, also
// after a failure.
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
