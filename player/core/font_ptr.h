/*
 * Smart pointer deleters that hand fontconfig patterns and FreeType handles back to their own
 * libraries when the holder goes.
 */
#pragma once

// Owning handles for fontconfig and FreeType objects.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <type_traits>

namespace qen {

struct FcPatternDestroyer {
  void operator()(FcPattern* p) const noexcept {
    if (p) FcPatternDestroy(p);
  }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternDestroyer>;

// FT_Done_FreeType also destroys the library's faces, so a FtFacePtr must go before its
// FtLibraryPtr: declare the library holder first.
struct FtDone {
  void operator()(FT_Library library) const noexcept {
    if (library) FT_Done_FreeType(library);
  }
  void operator()(FT_Face face) const noexcept {
    if (face) FT_Done_Face(face);
  }
};
using FtLibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, FtDone>;
using FtFacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FtDone>;

}  // namespace qen
