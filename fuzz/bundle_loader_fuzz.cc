// A project file as the player opens it: bytes starting like a ZIP archive
// are loaded as a bundle (unpacked into a workspace beside the file, its
// project.json decoded and normalised), anything else as a plain project
// document. Every input must load or be refused with one of the loader's own
// errors (unreadable, malformed, too large...); anything else is a fault, as
// are crashes, leaks and hangs.
//
// File names are bytes: the input is stored under one of a few names that are
// not UTF-8 (code-page names, odd bytes, an upper-case extension, a folder of
// such a name), chosen by its size, and a loaded document must keep that
// path byte for byte.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/document.h"
#include "core/error.h"
#include "fuzz_support.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"

using namespace qen;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  // Small unpack limits keep one run short; the checks are the same.
  g_setenv("QEN_R_MAX_BUNDLE_BYTES", "16777216", TRUE);
  return 0;
}

namespace {

struct FileName {
  const char* folder;  // below the scratch folder
  const char* stem;
  const char* bundleExtension;
};

// The first keeps the plain case; the others are names a Windows machine or
// an old archive tool hands over.
constexpr FileName kNames[] = {
    {"", "input", ".vesk"},
    {"", "caf\xe9", ".vesk"},
    {"", "\xc4\xe5\xec\xee", ".VESK"},
    {"\xcf\xe0\xef\xea\xe0/", "input", ".oxel"},
    {"\xc0\xc1\xf5\xff/", "\x80\xbf\xfe", ".Oxel"},
};

std::string fileFor(const std::string& folder, size_t size, bool zip) {
  const FileName& name = kNames[size % (sizeof kNames / sizeof kNames[0])];
  return folder + "/" + name.folder + name.stem + (zip ? name.bundleExtension : ".lumoproj");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzz::scratchFolder() + "/bundle";
  const bool zip = size >= 2 && data[0] == 'P' && data[1] == 'K';
  const std::string file = fileFor(folder, size, zip);
  fuzz::removeTree(folder);
  gchar* parent = g_path_get_dirname(file.c_str());
  g_mkdir_with_parents(parent, 0700);
  g_free(parent);
  fuzz::writeFile(file, data, size);
  try {
    ProjectDocument document = testing::runTask(ProjectLoader::loadForEmulator(file, nullptr));
    if (!document.is_object()) fuzz::fail("a loaded document is no object");
    if (zip && doc::text(doc::member(document, "_bundle_path")) != file)
      fuzz::fail("a loaded bundle does not keep its path byte for byte");
  } catch (const Error&) {
    // Refused: what the player shows as a load error.
  } catch (const std::exception& e) {
    fuzz::fail(std::string("load failed with a stray error: ") + e.what());
  }
  ProjectLoader::waitForCleanup();
  fuzz::runReadyWork();
  fuzz::removeTree(folder);
  return 0;
}
