#pragma once

#include <string>

#include "core/cairo_ptr.h"

namespace qen {

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
  bool empty() const { return width <= 0 || height <= 0; }
};

// What one picture may cost. A raster picture larger than this is refused
// before anything is decoded (its header names its size); a vector picture
// is rasterised to fit `vectorBox`, whatever size it declares.
struct PictureLimits {
  static constexpr int defaultMaxSide = 16384;
  static constexpr long long defaultMaxPixels = 64LL * 1024 * 1024;

  int maxSide = defaultMaxSide;
  long long maxPixels = defaultMaxPixels;
  PixelSize vectorBox{1920, 1200};

  // Sides and pixel count from the settings "max_picture_side" and
  // "max_picture_pixels"; the default vector box.
  static PictureLimits fromSettings();
  bool allows(PixelSize size) const;
};

struct DecodedPicture {
  CairoImage image;
  bool vector = false;
  PixelSize declared;  // the size the file gives itself; empty when unknown
};

// Decodes picture files within bounds of memory and time. Thread-safe (runs
// on workers); every failure is a FileSystemError or GioError naming the file.
class PictureDecoder {
 public:
  // The first frame of the file, turned upright by its EXIF orientation, as a
  // premultiplied ARGB32 image.
  static DecodedPicture decode(const std::string& path, const PictureLimits& limits);

  // The pixel size a vector picture declared `declared` is rasterised at: its
  // own size when that fits the box, else shrunk to fit (aspect kept). An
  // unknown declared size fills the box.
  static PixelSize vectorTarget(PixelSize declared, const PictureLimits& limits);

  // The vector box, clamped to the limits themselves.
  static PixelSize boundedVectorBox(const PictureLimits& limits);
};

}  // namespace qen
