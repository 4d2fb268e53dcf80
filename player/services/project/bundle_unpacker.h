#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/project/bundle_stamp.h"

namespace qen {

// Unpacks a ZIP bundle into a fresh folder. Blocking: runs on a worker thread.
//
// The bundle is opened once and every thread reads that same open file, so an
// unpack sees one version of the bundle even when another file is renamed over
// its path meanwhile; a bundle rewritten in place fails on its checksums or sizes.
class BundleUnpacker {
 public:
  // Called with (entries done, file entries in all) after each file entry,
  // from whichever thread did the entry; calls never overlap and k rises by one.
  using EntryDone = std::function<void(size_t done, size_t total)>;
  // Called once the archive's directory has been read and accepted, with the
  // number of file entries and the normalised paths of the files to be written.
  using DirectoryRead = std::function<void(size_t total, const std::vector<std::string>& targets)>;

  // What a bundle may unpack to, checked against the sizes its directory
  // declares before anything is written.
  struct Limits {
    uint64_t maxTotalBytes = 4ull << 30;
    // Declared total over the bundle's own size, checked once the total passes
    // expansionFloorBytes (real projects hold pictures, which barely compress).
    uint64_t maxExpansion = 200;
    uint64_t expansionFloorBytes = 256ull << 20;
    // Left free on the target file system after the unpack.
    uint64_t freeSpaceMarginBytes = 32ull << 20;

    // max_bundle_bytes and max_bundle_expansion from the settings.
    static Limits fromSettings();
  };

  struct Options {
    DirectoryRead onDirectory;
    EntryDone onEntry;
    unsigned threads = 2;
    // The entry that lands at `firstTarget` (if any) is written before all
    // others and `onFirstWritten` is called right after it, so that the caller
    // can start reading it while the rest is unpacked.
    std::string firstTarget;
    std::function<void()> onFirstWritten;
    // Called with the size the archive declares for the first target, before
    // anything is written; it throws to refuse the bundle.
    std::function<void(uint64_t declaredSize)> checkFirstTarget;
    Limits limits;
    // When set, receives what the unpack was made from; left invalid when
    // the bundle changed while it was read.
    BundleStamp* stamp = nullptr;
  };

  // Writes every file entry of `bundle` below `folder` (which must exist and be
  // empty). Entries that would land outside `folder` (absolute names, ".."),
  // symbolic-link entries and folder entries are not written. Throws on an
  // unreadable, corrupt or oversized archive or a write failure; `folder` may
  // then hold part of the files.
  static void unpack(const std::string& bundle, const std::string& folder, const Options& options);
};

}  // namespace qen
