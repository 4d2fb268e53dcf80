#pragma once

#include <cstddef>
#include <cstdint>

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// The pictures of a project (page backgrounds, the "image" and image "icon"
// of every element state): missing files, files the player cannot decode or
// refuses for their size, and pages whose pictures do not fit the image
// cache together. A picture that fails on a page's first level stops that
// page from being shown at all (its pictures load before it is drawn).
class PictureCheck {
 public:
  struct Totals {
    size_t pictures = 0;        // distinct files that exist
    uint64_t decodedBytes = 0;  // what decoding them all takes
  };
  static Totals run(const CheckedProject& project, CheckFindings& findings, unsigned workers);
};

}  // namespace qen
