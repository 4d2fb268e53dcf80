#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/task.h"
#include "emulator/scene/picture_decoder.h"

namespace qen {

// The process-wide store of decoded pictures by file path: 48 MiB of decoded
// pixels, least recently used first out, reloaded when a file's
// last-modified time changes. Main thread only; reading and decoding run on
// a worker. A cache must outlive the loads it has started (the shared one
// lives as long as the process). A picture whose header gives a size beyond
// the settings "max_picture_side" and "max_picture_pixels" fails to load
// without being decoded (see PictureLimits).
class EmulatorImageCache {
 public:
  static constexpr size_t limitBytes = 50331648;

  static EmulatorImageCache& instance();
  EmulatorImageCache();  // own instances for tests; reads the picture limits
  EmulatorImageCache(const EmulatorImageCache&) = delete;
  EmulatorImageCache& operator=(const EmulatorImageCache&) = delete;

  // The decoded picture, loading it when needed; null when no file exists.
  // Throws when the file exists but cannot be read or decoded.
  Task<CairoImage> imageForPath(std::string path);
  // The cached picture when still valid; never loads.
  CairoImage imageForPathSync(const std::string& path);
  // Size of the cached entry, whether or not it is still valid.
  std::optional<PixelSize> sizeForPath(const std::string& path) const;
  // Loads every distinct path at the same time; fails with the first failure
  // once all have finished. A missing file is no failure.
  Task<void> preload(std::vector<std::string> paths);
  // The picture files of a page: background, then each top-level element's
  // state "image" and "icon" values that resolve to existing files.
  static std::vector<std::string> pathsOnPage(const Json& page, const std::string& projectFolder);
  void clear();

  // Pictures that a shown page needs stay cached while `owner` shows them,
  // even beyond the limit (the limit applies to the rest): otherwise a page
  // whose pictures together exceed it would decode them again and again.
  // Each call replaces the owner's earlier set.
  void setPinned(const void* owner, std::vector<std::string> paths);
  void releasePins(const void* owner);
  bool isPinned(const std::string& path) const;

  // Vector pictures (SVG) are rasterised to fit this size (device pixels),
  // never at their own declared size; the canvas sets it to its viewport.
  // One made for a smaller size is decoded again once this grows.
  void setVectorRasterSize(PixelSize size) { _limits.vectorBox = size; }
  PixelSize vectorRasterSize() const { return _limits.vectorBox; }
  const PictureLimits& limits() const { return _limits; }

  size_t bytes() const { return _bytes; }
  size_t count() const { return _entries.size(); }
  size_t decodeCount() const { return _decodes; }  // for tests and benchmarks

 private:
  struct _Entry {
    CairoImage image;
    long long modifiedNs = 0;  // nanoseconds, so that a rewrite within one second is seen
    int width = 0;
    int height = 0;
    bool vector = false;
    PixelSize declared;    // a vector picture's own size, when known
    PixelSize rasterSize;  // the vector raster size it was made for
    std::list<std::string>::iterator position;
    size_t cost() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }
  };
  bool _isCurrent(const _Entry& entry, long long fileModifiedNs) const;
  void _touch(const std::string& path);
  void _put(const std::string& path, _Entry entry);
  void _evict(const std::string& path);

  std::unordered_map<std::string, _Entry> _entries;
  std::unordered_map<const void*, std::vector<std::string>> _pinsByOwner;
  std::unordered_map<std::string, int> _pinCount;  // path -> owners pinning it
  PictureLimits _limits;
  std::list<std::string> _order;  // least recently used first
  size_t _bytes = 0;
  size_t _decodes = 0;
};

}  // namespace qen
