// The bytes of one notice connection, delivered in pieces as a socket would
// (the first byte chooses the piece sizes): lines are cut, decoded and read
// for the project name they announce. A name must never carry a folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "services/notice_lines.h"
#include "services/project_loader.h"

using namespace qen;

namespace {

void check(const Notice& notice) {
  if (notice.kind != Notice::Kind::openProject) return;
  const std::string& name = notice.projectName;
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
    fuzz::fail("announced name is no plain file name: " + name);
  if (!ProjectLoader::isPlayerProjectFile(name)) fuzz::fail("announced name is no project file: " + name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  NoticeLines lines(check);
  bool open = true;
  fuzz::forEachPiece(stream, data[0], [&](const char* piece, size_t length) {
    lines.receive(piece, length);
    // The connection is dropped here, as the listener does.
    open = lines.pendingBytes() <= NoticeLines::maxLineBytes;
    return open;
  });
  if (open) lines.finish();
  return 0;
}
