#pragma once

// Registration of font families from bytes with fontconfig and Pango's
// default font map.

#include <string>
#include <vector>

#include "core/task.h"

namespace qen::font_registration {

using Bytes = std::vector<unsigned char>;

// Registers `blocks`, in order, as the faces of one family named `family`
// (main thread). fontconfig reads fonts only from files, so each block is
// first written (on a worker) to a content-addressed file in the private font
// cache; the cache files are returned. Whatever else fontconfig knows under the
// same family name (a system font, an earlier registration) gives that name
// up, so text in `family` is always drawn with the newest registration.
// Throws when a block is no font that FreeType reads; nothing is registered then.
Task<std::vector<std::string>> registerFamily(std::string family, std::vector<Bytes> blocks);

// The same for font files that already exist (main thread, reads the files).
void registerFiles(const std::string& family, const std::vector<std::string>& files);

// Folder of the cached font files.
std::string cacheFolder();

}  // namespace qen::font_registration
