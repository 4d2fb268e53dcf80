#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qen {

// The SHA-256 of the shown project's file, remembered for as long as the file
// is the same one (device, inode, size, modification and change times). A
// pusher reads the panel's status again and again while it waits for its
// project to be shown; hashing a big bundle at every read would keep a core
// busy while the panel is loading.
class ProjectDigestCache {
 public:
  // Lower-case hex, or empty when the file cannot be read. Reads the file
  // when it is not the one remembered: call it on a worker thread.
  std::string sha256(const std::string& path);
  // How many times a file was read and hashed.
  size_t filesHashed() const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Identity&) const = default;
  };

  mutable std::mutex _mutex;
  std::string _path;
  Identity _identity;
  std::string _hex;
  size_t _hashed = 0;
};

}  // namespace qen
