// The text a project server sends, delivered in pieces as a socket would (the
// first byte chooses the piece sizes): cut into messages by line feeds,
// "{0A}" and braces, each decoded as a project list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "services/servers/project_server_stream.h"
#include "services/servers/project_server_tcp_client.h"

using namespace qen;

namespace {

void decode(std::string message) {
  if (message.find('\n') != std::string::npos) fuzz::fail("a message holds a line feed");
  auto list = ProjectServerStream::decodeProjectList(std::move(message), "fuzz");
  if (!list) return;
  if (list->size() > ProjectServerStream::maxEntries) fuzz::fail("list longer than its bound");
  for (const auto& entry : *list)
    if (entry.project.empty()) fuzz::fail("list entry without a project name");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProjectServerStream stream;
  fuzz::forEachPiece(text, data[0], [&](const char* piece, size_t length) {
    stream.receive(piece, length, decode);
    // The client resets a connection whose unfinished message grows past this.
    return stream.pendingText().size() <= ProjectServerTcpClient::maxPendingBytes;
  });
  // The back-to-back scanner the tests use sees the same text.
  auto scan = ProjectServerTcpClient::parseJsonObjects(text);
  for (const auto& object : scan.objects)
    if (object.empty() || object.front() != '{' || object.back() != '}') fuzz::fail("scanned object without braces");
  return 0;
}
