#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emulator/scene/picture_decoder.h"

namespace qen {

// What the player's picture decoder makes of picture files: each is decoded
// exactly as the image cache decodes it (same decoder, same limits), on a few
// worker threads that this call owns and joins, and dropped at once.
class PictureProbe {
 public:
  enum class Outcome { decoded, tooLarge, undecodable };
  struct Verdict {
    Outcome outcome = Outcome::undecodable;
    PixelSize size;        // decoded size (declared size when too large)
    size_t bytes = 0;      // what the image cache would hold for it
    std::string message;   // why it failed
  };

  // One verdict per path, in the order given. `workers` is at least 1.
  static std::vector<Verdict> probe(const std::vector<std::string>& paths, const PictureLimits& limits,
                                    unsigned workers);
  static Verdict probeOne(const std::string& path, const PictureLimits& limits);
};

}  // namespace qen
