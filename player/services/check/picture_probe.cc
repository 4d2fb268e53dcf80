#include "services/check/picture_probe.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "core/error.h"

namespace qen {

PictureProbe::Verdict PictureProbe::probeOne(const std::string& path, const PictureLimits& limits) {
  Verdict verdict;
  // A raster picture whose header gives a size beyond the limits is refused
  // by the decoder before decoding: say so by its own name.
  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
  if (format && !gdk_pixbuf_format_is_scalable(format) && width > 0 && height > 0 &&
      !limits.allows({width, height})) {
    verdict.outcome = Outcome::tooLarge;
    verdict.size = {width, height};
    verdict.message = std::to_string(width) + "x" + std::to_string(height) + " pixels, beyond the limit of " +
                      std::to_string(limits.maxSide) + " pixels a side and " + std::to_string(limits.maxPixels) +
                      " pixels";
    return verdict;
  }
  if (!format) {
    // The decoder reads the same header first: a file whose format is not
    // recognised, or whose header gives no size, does not decode either.
    verdict.outcome = Outcome::undecodable;
    verdict.message = "not a picture format the player reads, or its header cannot be read";
    return verdict;
  }
  try {
    DecodedPicture decoded = PictureDecoder::decode(path, limits);
    verdict.outcome = Outcome::decoded;
    verdict.size = {cairo_image_surface_get_width(decoded.image.get()),
                    cairo_image_surface_get_height(decoded.image.get())};
    verdict.bytes = static_cast<size_t>(verdict.size.width) * static_cast<size_t>(verdict.size.height) * 4;
  } catch (const FileSystemError& e) {
    verdict.outcome = Outcome::undecodable;
    verdict.message = e.message();
  } catch (const std::exception& e) {
    verdict.outcome = Outcome::undecodable;
    verdict.message = e.what();
  }
  return verdict;
}

std::vector<PictureProbe::Verdict> PictureProbe::probe(const std::vector<std::string>& paths,
                                                       const PictureLimits& limits, unsigned workers) {
  std::vector<Verdict> verdicts(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) verdicts[i] = probeOne(paths[i], limits);
  };
  const size_t count = std::min<size_t>(std::max(1u, workers), std::max<size_t>(1, paths.size()));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < count; ++i) threads.emplace_back(work);
    work();
  }  // joined here
  return verdicts;
}

}  // namespace qen
