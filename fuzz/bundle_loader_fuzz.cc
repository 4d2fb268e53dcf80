// A project file as the player opens it: bytes starting like a ZIP archive
// are loaded as a bundle (unpacked into a workspace beside the file, its
// project.json decoded and normalised), anything else as a plain project
// document. Every input must load or be refused with one of the loader's own
// errors (unreadable, malformed, too large...); anything else is a fault, as
// are crashes, leaks and hangs.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/error.h"
#include "fuzz_support.h"
#include "services/project_loader.h"
#include "support/main_loop.h"

using namespace qen;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  // Small unpack limits keep one run short; the checks are the same.
  g_setenv("QEN_R_MAX_BUNDLE_BYTES", "16777216", TRUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzz::scratchFolder() + "/bundle";
  const bool zip = size >= 2 && data[0] == 'P' && data[1] == 'K';
  const std::string file = folder + (zip ? "/input.vesk" : "/input.lumoproj");
  fuzz::removeTree(folder);
  g_mkdir_with_parents(folder.c_str(), 0700);
  fuzz::writeFile(file, data, size);
  try {
    ProjectDocument document = testing::runTask(ProjectLoader::loadForEmulator(file, nullptr));
    if (!document.is_object()) fuzz::fail("a loaded document is no object");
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
