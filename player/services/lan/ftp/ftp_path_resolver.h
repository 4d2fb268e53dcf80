#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/lan/ftp/ftp_part_file.h"
#include "services/lan/ftp/owned_fd.h"

namespace qen {

// A file system call on behalf of an FTP client failed; `code` is its errno.
class FtpFileError : public Error {
 public:
  FtpFileError(const std::string& message, int code, std::source_location where = std::source_location::current())
      : Error(message, where), _code(code) {}
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// One entry of a folder listing.
struct FtpEntry {
  std::string name;
  bool isFolder = false;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // since 1970-01-01 UTC
};

// The FTP client's view of the root folder. Paths are virtual: "/" is the
// root, ".." never climbs above it, and every folder on the way down is opened
// without following symbolic links, so no name the client sends (dot
// segments, absolute paths, links planted inside the folder) reaches outside.
// Names are checked exactly as the system calls receive them (a NUL inside a
// name is refused), and opens are resolved by the kernel beneath the root
// (openat2 with RESOLVE_BENEATH) where it offers that.
//
// The file system calls block: run them on a worker thread. The resolver is a
// value that threads may copy freely.
class FtpPathResolver {
 public:
  explicit FtpPathResolver(std::string rootFolder);

  // The virtual path of `argument` seen from the virtual folder `current`:
  // absolute, normalised, "/" at most.
  static std::string virtualPath(const std::string& current, const std::string& argument);
  // The path on disk of a virtual path (text only, for logs and hooks).
  std::string diskPath(const std::string& virtualPath) const;
  const std::string& rootFolder() const { return _root; }

  enum class WriteMode { Replace, Append, Resume };

  // A new file's content goes into `file`, a part file that `part` renames
  // over the target once the upload is whole.
  struct Replacement {
    OwnedFd file;
    std::shared_ptr<FtpPartFile> part;
  };

  // All of these throw FtpFileError.
  OwnedFd openFolder(const std::string& virtualPath) const;
  OwnedFd openForReading(const std::string& virtualPath, std::uint64_t offset) const;
  // Appends or resumes in the file itself (a resumed upload needs its earlier part).
  OwnedFd openForWriting(const std::string& virtualPath, WriteMode mode, std::uint64_t offset) const;
  // A whole new content for the file; the file itself is untouched until the commit.
  Replacement openForReplacing(const std::string& virtualPath) const;
  FtpEntry stat(const std::string& virtualPath) const;
  // The folder's plain files and folders (links and special files are left
  // out), at most `maxEntries`, or the one entry of a plain file.
  std::vector<FtpEntry> list(const std::string& virtualPath, size_t maxEntries) const;
  void makeFolder(const std::string& virtualPath) const;
  void removeFolder(const std::string& virtualPath) const;
  void removeFile(const std::string& virtualPath) const;
  void rename(const std::string& fromVirtualPath, const std::string& toVirtualPath) const;

 private:
  struct Leaf {
    OwnedFd parent;
    std::string name;
  };
  OwnedFd _openRoot() const;
  // Opens the leaf below its folder; the name must be one plain name.
  static int _openLeaf(const Leaf& leaf, int flags, mode_t mode);
  OwnedFd _walk(const std::vector<std::string>& parts, size_t count) const;
  Leaf _openParent(const std::string& virtualPath) const;

  std::string _root;
};

}  // namespace qen
