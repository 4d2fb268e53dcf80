#pragma once

// Registration of font families from bytes with fontconfig and Pango's
// default font map.

#include <exception>
#include <string>
#include <vector>

#include "core/task.h"

namespace qen::font_registration {

using Bytes = std::vector<unsigned char>;

// Whether `bytes` hold a font that fontconfig reads (the test registration
// applies). Any thread.
bool isFont(const Bytes& bytes);

// The faces of one family, as bytes, and what became of them.
struct FamilyBlocks {
  std::string family;
  std::vector<Bytes> blocks;
};
struct FamilyRegistration {
  std::string family;
  std::vector<std::string> files;  // the cache files registered
  std::exception_ptr error;        // set when the family was not registered
};

// Registering a family takes two steps, since fontconfig reads fonts only
// from files: each block is first stored in the private font cache (any
// thread, so a worker's), then the stored files are registered (main thread).
// A family with a block that is no font fontconfig reads is neither stored
// nor registered; its result carries the error and the other families go on.
//
// The first step: stores each family's `blocks`, in order, in `folder`.
std::vector<FamilyRegistration> storeFamilies(const std::string& folder, const std::vector<FamilyBlocks>& families);

// The second step (main thread): registers each stored family without an
// error as the faces of one family named `family`. Whatever else fontconfig
// knows under the same name (a system font, an earlier registration) gives
// that name up, so text in `family` is always drawn with the newest
// registration. A family whose files cannot be registered gets the error.
void registerStored(std::vector<FamilyRegistration>& stored);

// The same for font files that already exist (main thread, reads the files).
void registerFiles(const std::string& family, const std::vector<std::string>& files);

// Takes the faces read from `files` out of the fonts registered by this
// process (main thread), so that nothing opens them once they are deleted.
void forgetFiles(const std::vector<std::string>& files);

// Folder of the cached font files.
std::string cacheFolder();

}  // namespace qen::font_registration
