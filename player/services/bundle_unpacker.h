#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qen {

// Unpacks a ZIP bundle into a fresh folder. Blocking: runs on a worker thread.
class BundleUnpacker {
 public:
  // Called with (entries done, file entries in all) after each file entry,
  // from whichever thread did the entry; calls never overlap and k rises by one.
  using EntryDone = std::function<void(size_t done, size_t total)>;
  // Called once the archive's directory has been read, with the number of file
  // entries and the normalised paths of the files that will be written.
  using DirectoryRead = std::function<void(size_t total, const std::vector<std::string>& targets)>;

  // Writes every file entry of `bundle` below `folder` (which must exist and be
  // empty). Entries that would land outside `folder` (absolute names, ".."),
  // symbolic-link entries and folder entries are not written. Throws on an
  // unreadable or corrupt archive or a write failure; `folder` may then hold
  // part of the files.
  //
  // The entry that lands at `firstTarget` (if any) is written before all others
  // and `onFirstWritten` is called right after it, so that the caller can start
  // reading it while the rest is unpacked.
  static void unpack(const std::string& bundle, const std::string& folder, const DirectoryRead& onDirectory,
                     const EntryDone& onEntry, unsigned threads = 2, const std::string& firstTarget = {},
                     const std::function<void()>& onFirstWritten = {});
};

}  // namespace qen
