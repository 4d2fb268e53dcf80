// The text of one control-link message, applied to the demo project the way
// the shown screen does: decoded (nesting bounded, objects only), then handed
// to the action runner, whose LinkID updates change states, values and pages.
// The demo is loaded once; every input works on a fresh copy of it.
//
// The same bytes also go, as frames from the peer, through the bound on whole
// messages, in pieces of several sizes: what it passes on must not depend on
// how the bytes were split, and never holds more than it was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/document.h"
#include "core/task.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/incoming_message_limit.h"
#include "emulator/scene/page_refs.h"
#include "emulator/live/vesk_web_socket.h"
#include "fuzz_support.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/runner_harness.h"

using namespace qen;

namespace {

const ProjectDocument& demoProject() {
  static const ProjectDocument document = testing::runTask(ProjectLoader::loadForEmulator(QEN_FUZZ_DEMO_PROJECT, nullptr));
  return document;
}

std::string startPage(const Json& document) {
  std::string start = doc::text(doc::member(document, "start_page"));
  if (PageRefs::findPage(document, start)) return start;
  return PageRefs::idText(doc::arrayOrEmpty(doc::member(document, "pages")).at(0));
}

// What the bound passes on of `data` given in pieces of `piece` bytes.
std::string limited(const uint8_t* data, size_t size, size_t piece, bool& tripped) {
  IncomingMessageLimit limit(64);
  std::string out;
  std::string buffer;
  for (size_t at = 0; at < size; at += piece) {
    size_t n = std::min(piece, size - at);
    buffer.resize(n + IncomingMessageLimit::maxHeaderBytes);
    size_t kept = limit.filter(data + at, n, reinterpret_cast<uint8_t*>(buffer.data()));
    if (kept > n + IncomingMessageLimit::maxHeaderBytes) fuzz::fail("the message bound passed on more than it got");
    out.append(buffer, 0, kept);
  }
  tripped = limit.tripped();
  return out;
}

void checkMessageLimit(const uint8_t* data, size_t size) {
  bool trippedWhole = false;
  const std::string whole = limited(data, size, size == 0 ? 1 : size, trippedWhole);
  if (whole.size() > size) fuzz::fail("the message bound passed on more bytes than came in");
  for (size_t piece : {size_t{1}, size_t{5}}) {
    bool tripped = false;
    if (limited(data, size, piece, tripped) != whole || tripped != trippedWhole)
      fuzz::fail("the message bound passed on something else when the bytes came in pieces");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  demoProject();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkMessageLimit(data, size);
  auto message = VeskWebSocket::decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  static const std::string start = startPage(demoProject());
  auto harness = std::make_unique<testing::RunnerHarness>(demoProject());
  harness->start(start);
  // As acceptWsMessage does, but an error escaping the runner is a fault
  // here rather than a log line.
  std::string error;
  TaskScope scope;
  auto apply = [](ActionRunner& runner, Json m, std::string& failure) -> Task<void> {
    try {
      auto applying = runner.applyWsUpdates(std::move(m));
      co_await std::move(applying);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  scope.spawn(apply(*harness->runner, std::move(*message), error));
  // What the message does at once; waits it starts (delays, slider feedback)
  // end with the runner, as when the screen closes.
  fuzz::runReadyWork();
  if (!error.empty()) fuzz::fail("applying a message failed: " + error);
  scope.cancelAll();
  harness.reset();
  fuzz::runReadyWork();
  return 0;
}
