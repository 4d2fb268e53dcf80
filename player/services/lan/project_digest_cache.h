#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "services/lan/ftp/ftp_file_hash.h"

namespace qen {

// SHA-256 digests of project files, remembered for as long as a file is the
// same one (device, inode, size, modification and change times). A pusher
// asks the FTP server for an upload's hash and then reads the panel's status
// again and again while it waits for its project to be shown: one digest
// serves both, and hashing a big bundle at every read would keep a core busy
// while the panel is loading.
class ProjectDigestCache {
 public:
  static constexpr size_t maxFiles = 8;

  // Lower-case hex, or empty when the file cannot be read. Reads the file
  // when it is not one remembered: call it on a worker thread.
  std::string sha256(const std::string& path);
  // The same for a file already open (read from its start, whatever its
  // offset); throws FtpFileError when reading fails.
  FtpFileHash::Result sha256Of(int fd);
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
  struct Entry {
    Identity identity;
    FtpFileHash::Result digest;
  };

  mutable std::mutex _mutex;
  std::deque<Entry> _entries;  // the latest first
  size_t _hashed = 0;
};

}  // namespace qen
