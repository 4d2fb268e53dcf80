/*
 * Turns a picture file into an upright, premultiplied cairo surface while holding its size within
 * given limits. decode reads the header first, sends scalable formats to a size worked out from
 * the limits and raster formats through a size check, and only then loads the pixels. The loaded
 * size is checked again before orientation and conversion. Failures leave as exceptions, and the
 * owning pointers release what was made until then.
 */
#include "emulator/scene/picture_decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/settings.h"

namespace qen {

namespace {

// Cairo refuses image surfaces with a side above this.
constexpr int kCairoMaxSide = 32767;

// round(c * a / 255) without a division.
inline uint32_t premultiply(uint32_t c, uint32_t a) {
  // With c = 200 and a = 128, t is 25728; (100 + 25728) >> 8 gives 100, and the exact quotient is
  // 100.39.
  uint32_t t = c * a + 0x80;
  return ((t >> 8) + t) >> 8;
}

// Copies an 8-bit RGB(A) pixbuf into a new ARGB32 premultiplied image surface.
// Done once per decode, on the worker: drawing then blits the surface as it is.
CairoImage toCairoImage(GdkPixbuf* pixbuf, const std::string& path) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const bool hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // The loop below reads whole bytes in the order R, G, B and perhaps A, so another layout would
  // be misread.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (hasAlpha ? 4 : 3))
    throw FileSystemError("unsupported pixel layout of decoded image", path);

  CairoImage image = adoptCairoImage(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_status_t status = cairo_surface_status(image.get());
  if (status != CAIRO_STATUS_SUCCESS)
    throw FileSystemError(std::string("cannot create image surface: ") + cairo_status_to_string(status), path);

  // Cairo wants a flush before its pixels are touched directly and a mark_dirty afterwards, or it
  // may work from stale contents.
  cairo_surface_flush(image.get());
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(image.get());
  const int dstStride = cairo_image_surface_get_stride(image.get());
  for (int y = 0; y < height; ++y) {
    // The offset is computed in size_t because row times stride can pass the range of int in a
    // large picture.
    const guchar* in = src + static_cast<size_t>(y) * srcStride;
    auto* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dstStride);
    for (int x = 0; x < width; ++x, in += channels) {
      const uint32_t a = hasAlpha ? in[3] : 255;
      if (a == 255) {
        // ARGB32 is a native-endian 32-bit word with alpha on top, so whole words are written
        // rather than single bytes.
        out[x] = 0xFF000000u | (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | uint32_t(in[2]);
      } else if (a == 0) {
        // A premultiplied colour may not exceed its alpha, so a clear pixel loses whatever colour
        // the file gave it.
        out[x] = 0;
      } else {
        out[x] = (a << 24) | (premultiply(in[0], a) << 16) | (premultiply(in[1], a) << 8) | premultiply(in[2], a);
      }
    }
  }
  cairo_surface_mark_dirty(image.get());
  return image;
}

void refuseUnlessAllowed(PixelSize size, const PictureLimits& limits, const std::string& path) {
  if (limits.allows(size)) return;
  throw FileSystemError("picture of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                            " pixels refused (at most " + std::to_string(limits.maxSide) + " pixels a side and " +
                            std::to_string(limits.maxPixels) + " pixels)",
                        path);
}

GObjectPtr<GdkPixbuf> loadPixbuf(const std::string& path, std::optional<PixelSize> fitInto) {
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> pixbuf(
      fitInto ? gdk_pixbuf_new_from_file_at_size(path.c_str(), fitInto->width, fitInto->height, &error)
              : gdk_pixbuf_new_from_file(path.c_str(), &error));
  throwIfError(error);
  if (!pixbuf) throw FileSystemError("image could not be decoded", path);
  return pixbuf;
}

}  // namespace

PictureLimits PictureLimits::fromSettings() {
  PictureLimits limits;
  limits.maxSide = static_cast<int>(settings::integer("max_picture_side", defaultMaxSide, 1, kCairoMaxSide));
  limits.maxPixels = settings::integer("max_picture_pixels", defaultMaxPixels, 1,
                                       static_cast<long long>(kCairoMaxSide) * kCairoMaxSide);
  return limits;
}

bool PictureLimits::allows(PixelSize size) const {
  // The product is taken in long long, as two large sides overflow int. With the defaults
  // 16384x4096 just passes (67108864 pixels), while 16384x16384 fails on the pixel count although
  // each side is allowed.
  return size.width <= maxSide && size.height <= maxSide &&
         static_cast<long long>(size.width) * size.height <= maxPixels;
}

PixelSize PictureDecoder::boundedVectorBox(const PictureLimits& limits) {
  double width = std::clamp(limits.vectorBox.width, 1, limits.maxSide);
  double height = std::clamp(limits.vectorBox.height, 1, limits.maxSide);
  if (width * height > static_cast<double>(limits.maxPixels)) {
    // Area goes with the square of the scale, hence the root. For 1920x1200 and a limit of 1000000
    // pixels, shrink is about 0.659 and the box becomes 1264x790, or 998560 pixels.
    double shrink = std::sqrt(static_cast<double>(limits.maxPixels) / (width * height));
    width = std::max(1.0, std::floor(width * shrink));
    height = std::max(1.0, std::floor(height * shrink));
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

PixelSize PictureDecoder::vectorTarget(PixelSize declared, const PictureLimits& limits) {
  PixelSize box = boundedVectorBox(limits);
  if (declared.empty()) return box;
  // The 1.0 keeps a small picture from being enlarged. In a 1920x1200 box, 3840x1200 gets scale
  // 0.5 and becomes 1920x600; 10000x2 would round to a height of 0, which the clamp raises to 1.
  double scale = std::min({1.0, static_cast<double>(box.width) / declared.width,
                           static_cast<double>(box.height) / declared.height});
  return {std::clamp(static_cast<int>(std::lround(declared.width * scale)), 1, box.width),
          std::clamp(static_cast<int>(std::lround(declared.height * scale)), 1, box.height)};
}

DecodedPicture PictureDecoder::decode(const std::string& path, const PictureLimits& limits) {
  // The header alone tells the format and the size; nothing is decoded yet.
  // A header that cannot be read says nothing: the decoder then has its say.
  int width = 0, height = 0;
  // The format belongs to gdk-pixbuf and must not be freed here.
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  DecodedPicture result;
  result.vector = format && gdk_pixbuf_format_is_scalable(format);
  if (format && width > 0 && height > 0) result.declared = {width, height};

  GObjectPtr<GdkPixbuf> decoded;
  if (result.vector) {
    // Never at its own size when that is larger than the screen: a few bytes
    // of SVG may declare any size at all.
    decoded = loadPixbuf(path, vectorTarget(result.declared, limits));
  } else {
    // This has to precede the load, which is what takes the memory.
    if (!result.declared.empty()) refuseUnlessAllowed(result.declared, limits, path);
    decoded = loadPixbuf(path, std::nullopt);
  }
  // Also catches a picture whose header did not tell its size.
  refuseUnlessAllowed({gdk_pixbuf_get_width(decoded.get()), gdk_pixbuf_get_height(decoded.get())}, limits, path);

  // Turning may swap width and height. The limits treat both sides alike, so the size checked
  // above still holds, but `declared` stays as the header gave it.
  GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (!upright) throw FileSystemError("image could not be oriented", path);
  result.image = toCairoImage(upright.get(), path);
  return result;
}

}  // namespace qen
