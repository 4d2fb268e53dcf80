#pragma once

#include <string>

namespace qen {

// One finished upload is reported twice: by the folder watcher and by the
// editor's notice line. Whichever comes first opens it; the other one, for
// the same version of the file (same inode, size and modification time)
// within a short time, is dropped. A file that changed since counts as new.
class UploadHandOff {
 public:
  // True when this version of the file has not been handed on lately; records it.
  static bool claim(const std::string& path);
  // Forgets every record (tests).
  static void reset();

  static constexpr long long repeatWindowMs = 15000;
  static constexpr size_t maxRecords = 64;
};

}  // namespace qen
