#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qen {

// What a workspace version was unpacked from: the bundle's path, size and
// modification time, a digest of its archive directory (every entry's name,
// checksum, sizes and attributes) and a digest of the files the unpack
// wrote (relative path and size). A version whose stamp matches the bundle
// on disk, and whose files are still the ones written, holds exactly what a
// new unpack would write: it can be used again as it is.
class BundleStamp {
 public:
  BundleStamp() = default;

  // From the open archive of `bundle` (its status as read from the open file).
  static BundleStamp ofArchive(const std::string& bundle, const struct stat& status, zip_t* archive);
  // From the bundle on disk now; none when it cannot be read as an archive.
  static std::optional<BundleStamp> ofBundle(const std::string& bundle);

  // The files an unpack writes, relative to the folder, with their sizes.
  void setFiles(const std::vector<std::pair<std::string, uint64_t>>& files);
  // Whether a folder holds just those files (links and other kinds refuse it).
  bool describesFolder(const std::string& folder) const;

  // Made from an archive that stood still while it was unpacked.
  bool valid() const { return !_directoryDigest.empty() && !_filesDigest.empty(); }
  // Same bundle, same size, time and archive directory.
  bool sameSource(const BundleStamp& other) const;
  size_t fileEntries() const { return _fileEntries; }
  void setFileEntries(size_t count) { _fileEntries = count; }

  // Written beside the version it describes (replacing any file there in one step).
  void write(const std::string& path) const;
  static std::optional<BundleStamp> read(const std::string& path);

 private:
  std::string _toText() const;
  static std::optional<BundleStamp> _fromText(const std::string& text);
  static std::optional<std::string> _folderDigest(const std::string& folder);

  std::string _bundleDigest;  // of the bundle's absolute path
  uint64_t _size = 0;
  int64_t _modifiedNs = 0;
  std::string _directoryDigest;
  std::string _filesDigest;
  size_t _fileEntries = 0;
};

}  // namespace qen
