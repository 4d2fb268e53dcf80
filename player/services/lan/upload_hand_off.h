#pragma once

#include <string>

namespace qen {

// One finished upload is reported twice: by the folder watcher and by the
// editor's notice line. Whichever comes first opens it; a later report of
// the watcher for the same version of the file (same inode, size and
// modification time) within a short time is dropped. A file that changed
// since counts as new. A notice is an explicit request and is never dropped
// here: it only records what it hands on.
class UploadHandOff {
 public:
  // True when this version of the file has not been handed on lately; records it.
  static bool claim(const std::string& path);
  // Records this version of the file as handed on now, whatever came before.
  static void record(const std::string& path);
  // Forgets every record (tests).
  static void reset();

  static constexpr long long repeatWindowMs = 15000;
  static constexpr size_t maxRecords = 64;
};

}  // namespace qen
