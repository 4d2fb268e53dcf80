// The bytes of one notice connection, delivered in pieces as a socket would
// (the first byte chooses the piece sizes): lines are cut, decoded and read
// for the project name they announce. A name must never carry a folder.
// The same bytes, as a text from outside made fit for the log, must come out
// as one bounded line of UTF-8 without control characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>

#include "core/log.h"
#include "fuzz_support.h"
#include "services/lan/notice_lines.h"
#include "services/project/project_loader.h"

using namespace qen;

namespace {

void check(const Notice& notice) {
  if (notice.kind != Notice::Kind::openProject) return;
  const std::string& name = notice.projectName;
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
    fuzz::fail("announced name is no plain file name: " + name);
  if (!ProjectLoader::isPlayerProjectFile(name)) fuzz::fail("announced name is no project file: " + name);
}

void checkLogText(std::string_view text) {
  for (size_t bound : {size_t{16}, log::outsideTextBytes}) {
    const std::string out = log::outside(text, bound);
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
      fuzz::fail("a log text is not UTF-8");
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      if (c < 0x20 || c == 0x7f) fuzz::fail("a log text holds a control byte");
      if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0)
        fuzz::fail("a log text holds a C1 control");
    }
    // At most the bound, one escape past it and the note of the length.
    if (out.size() > bound + 64) fuzz::fail("a log text is not bounded");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkLogText(stream);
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
