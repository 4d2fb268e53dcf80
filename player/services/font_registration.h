#pragma once

// Registration of font families from bytes with fontconfig and Pango's
// default font map.

#include <string>
#include <vector>

#include "core/task.h"

namespace qen::font_registration {

using Bytes = std::vector<unsigned char>;

// Whether `bytes` hold a font that fontconfig reads (the test registration
// applies). Any thread.
bool isFont(const Bytes& bytes);

// Registers `blocks`, in order, as the faces of one family named `family`
// (main thread). fontconfig reads fonts only from files, so each block is
// first stored (on a worker) in the private font cache; the cache files are
// returned. Whatever else fontconfig knows under the same family name (a
// system font, an earlier registration) gives that name up, so text in
// `family` is always drawn with the newest registration.
// Throws when a block is no font that fontconfig reads; nothing is stored or
// registered then.
Task<std::vector<std::string>> registerFamily(std::string family, std::vector<Bytes> blocks);

// The same for font files that already exist (main thread, reads the files).
void registerFiles(const std::string& family, const std::vector<std::string>& files);

// Takes the faces read from `files` out of the fonts registered by this
// process (main thread), so that nothing opens them once they are deleted.
void forgetFiles(const std::vector<std::string>& files);

// Folder of the cached font files.
std::string cacheFolder();

}  // namespace qen::font_registration
