// Control link round trip on loopback: from sendUpdate until the control
// system's echo of that value has been decoded and handed to onMessage, with
// tools/control-sim as the control system. Usage: link_bench [COUNT]

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/control_sim.h"
#include "emulator/live/vesk_web_socket.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

// Iterates the main loop (blocking between events) until `done` or the deadline.
template <class F>
bool runUntil(F done, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each iteration below may block until an event comes. This 50 ms tick wakes it, so the deadline
  // is still checked when nothing else happens, and a wait overruns by about one tick.
  guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  // Asked once more, so an event handled in the last iteration before the deadline still counts as
  // success.
  return done();
}

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank, rounded by the added 0.5: for 3000 samples and p = 0.99, 2969.01 becomes index
  // 2969. The input must be sorted ascending and not empty, since size() - 1 would wrap around.
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  // atoi gives 0 for text that is no number, so that also ends up as 10 samples.
  if (count < 10) count = 10;
  testing::ControlSim sim({});
  VeskWebSocket link("127.0.0.1", sim.port());
  std::string awaited;
  bool arrived = false;
  link.onMessage = [&](const Json& message) {
    const Json* updates = doc::member(message, "updates");
    if (updates && updates->is_array() && !updates->empty() && doc::text(doc::member((*updates)[0], "Value")) == awaited)
      arrived = true;
  };
  link.connect();
  if (!runUntil([&] { return link.state() == VeskWebSocket::State::open; }, 10000)) {
    std::fprintf(stderr, "link_bench: the control link did not open\n");
    return 1;
  }

  auto roundTrip = [&](int i) -> double {
    // Set before sending, because onMessage compares with it: a late echo of an earlier value does
    // not match and cannot end this wait.
    awaited = "v" + std::to_string(i);
    arrived = false;
    auto start = Clock::now();
    link.sendUpdate("101", awaited);
    if (!runUntil([&] { return arrived; }, 5000)) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };

  // Sends "v-1" to "v-200", which differ from every measured value; a timeout here is ignored.
  for (int i = 0; i < 200; ++i) roundTrip(-i - 1);  // warm-up
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    double t = roundTrip(i);
    if (t < 0) {
      std::fprintf(stderr, "link_bench: echo %d did not arrive\n", i);
      return 1;
    }
    us.push_back(t);
  }
  // percentile needs this order, and front() and back() then give min and max.
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double t : us) sum += t;
  std::printf("control link round trip via control-sim on loopback, %d messages\n", count);
  std::printf("  median %.0f us   p99 %.0f us   mean %.0f us   min %.0f us   max %.0f us\n", percentile(us, 0.5),
              percentile(us, 0.99), sum / static_cast<double>(us.size()), us.front(), us.back());
  return 0;
}
