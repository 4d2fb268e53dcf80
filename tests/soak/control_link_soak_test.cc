// The control link under load and under restarts of the control system: a
// shown project's runner takes values from a real WebSocket peer for a long
// time, and neither memory nor the value cache grows.

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/document.h"
#include "emulator/live/vesk_web_socket.h"
#include "services/project/project_loader.h"
#include "soak/soak_support.h"
#include "support/control_sim.h"
#include "support/main_loop.h"
#include "support/runner_harness.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

namespace {

// One million in the normal build. The sanitizer build applies every value
// several times slower, so it sends a quarter of them to stay within its
// time budget; the batching (1000 values a message) is the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kUpdates = 250'000;
#else
constexpr int kUpdates = 1'000'000;
#endif
constexpr int kBatch = 1000;
constexpr int kWarmUp = 100'000;
constexpr int kSpread = 30'000;  // LinkIDs nobody shows: more than the value cache keeps

// The demo project, loaded the way the player loads it, from a copy of its own.
Json loadDemo(const TempDir& dir) {
  std::string bundle = dir / "demo.vesk";
  GError* error = nullptr;
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(QEN_DEMO_BUNDLE, &bytes, &size, &error)) throw std::runtime_error(error->message);
  std::string copy(bytes, size);
  g_free(bytes);
  dir.write("demo.vesk", copy);
  return runTask(ProjectLoader::loadForEmulator(bundle, nullptr), 60000);
}

// How often the control system was asked for the whole project's values.
size_t loggedProjectStartRequests(const std::string& logPath) {
  size_t count = 0;
  std::string text = readFile(logPath);
  for (size_t at = 0; (at = text.find(R"("page_id":"project_start")", at)) != std::string::npos; ++at) ++count;
  return count;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

VeskWebSocket::Options quickReconnect() {
  VeskWebSocket::Options o;
  o.reconnectMs = 1000;
  o.connectTimeoutMs = 3000;
  return o;
}

// The demo's home page on a runner, linked to a control system on `port`.
struct LinkedRunner {
  LinkedRunner(Json document, int port, VeskWebSocket::Options options = {})
      : harness(std::move(document), false), link("127.0.0.1", port, options) {
    harness.start("home");
    harness.runner->attachLink(&link);
    link.onMessage = [this](const Json& message) {
      const Json* updates = doc::member(message, "updates");
      if (updates && updates->is_array()) received += updates->size();
      harness.runner->acceptWsMessage(message);
    };
    link.onConnected = [this] {
      ++attempts;
      harness.runner->requestPageStatesForPage("project_start");
      harness.runner->requestPageStatesForPage("home");
    };
    link.connect();
  }
  ~LinkedRunner() {
    Task<void> closing = link.dispose();
    runTask(std::move(closing), 10000);
    harness.runner->dispose();
  }

  bool open(int timeoutMs = 15000) {
    return runUntil([&] { return link.state() == VeskWebSocket::State::open; }, timeoutMs);
  }
  std::string cachedValue(const std::string& linkId) {
    const Json* update = harness.runner->cachedLinkIdUpdate(linkId);
    return update ? doc::text(doc::member(*update, "Value")) : "";
  }
  // Asks the peer for `count` values and waits until every one is applied.
  bool flood(int count, const std::string& seed, int timeoutMs) {
    size_t before = received;
    link.sendUpdate("flood", std::to_string(count) + " " + std::to_string(kBatch) + " " + seed);
    return runUntil(
        [&] {
          return received >= before + static_cast<size_t>(count) + 1 && cachedValue("flood_done") == seed &&
                 harness.runner->activeRunCount() == 0;
        },
        timeoutMs);
  }

  RunnerHarness harness;
  VeskWebSocket link;
  size_t received = 0;
  int attempts = 0;
};

TEST(ControlLinkSoak, AMillionValuesLeaveMemoryAndTheCacheFlat) {
  TempDir dir;
  Json demo = loadDemo(dir);
  std::vector<std::string> bound;
  {
    RunnerHarness probe(demo, false);
    probe.start("home");
    bound = probe.runner->collectLinkIdsForPage("home");
  }
  ASSERT_FALSE(bound.empty()) << "the demo's home page shows values by LinkID";
  ScriptPeer peer({"/usr/bin/python3", soakSourceDir() + "/flood_peer.py", "--bound", joined(bound), "--spread",
                   std::to_string(kSpread)});
  LinkedRunner linked(std::move(demo), peer.port());
  ASSERT_TRUE(linked.open());

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(linked.flood(kWarmUp, "warm", 120000));
  size_t cacheLimit = linked.harness.runner->cachedLinkIdCount();
  size_t warm = settledAllocatedBytes();

  ASSERT_TRUE(linked.flood(kUpdates - kWarmUp, "done", 600000));
  size_t end = settledAllocatedBytes();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d values in %lld s; allocated after warm-up %zu, at the end %zu\n", kUpdates,
              static_cast<long long>(seconds), warm, end);

  EXPECT_EQ(linked.attempts, 1) << "the link stayed up";
  // The cache holds the last value of at most its limit of LinkIDs: full
  // after the warm-up, no bigger at the end.
  EXPECT_LT(cacheLimit, static_cast<size_t>(kSpread));
  EXPECT_EQ(linked.harness.runner->cachedLinkIdCount(), cacheLimit);
  EXPECT_LT(end, warm + 2 * kMiB) << "grew by " << (end - warm) << " bytes";
  // The bound elements show the last value sent to them.
  int last = kUpdates - 1;
  while (last >= 0 && (last % static_cast<int>(bound.size() + kSpread)) >= static_cast<int>(bound.size())) --last;
  ASSERT_GE(last, 0);
  EXPECT_EQ(linked.cachedValue(bound[static_cast<size_t>(last % static_cast<int>(bound.size() + kSpread))]),
            std::to_string(last % 101));
}

// The control system goes down and comes back every few seconds for a
// minute; each time the link returns, asks again for its values, and values
// set after the restart arrive. Memory stays flat over the restarts.
TEST(ControlLinkSoak, RestartedControlSystemEveryFewSeconds) {
  TempDir dir;
  Json demo = loadDemo(dir);
  std::string log = dir / "received.log";
  auto sim = std::make_unique<ControlSim>(ControlSim::Config{.values = {"5=1"}, .logPath = log});
  int port = sim->port();
  LinkedRunner linked(std::move(demo), port, quickReconnect());
  ASSERT_TRUE(linked.open());

  constexpr auto kPeriod = std::chrono::seconds(60);
  auto started = std::chrono::steady_clock::now();
  size_t warm = 0;
  int restarts = 0;
  while (std::chrono::steady_clock::now() - started < kPeriod) {
    // Values flow both ways for two seconds while it is up.
    for (int i = 0; i < 20; ++i) {
      std::string value = "r" + std::to_string(restarts) + "-" + std::to_string(i);
      sim->command("set 77 " + value);
      linked.harness.runner->link()->sendUpdate("78", value);
      runFor(100);
    }
    std::string last = "r" + std::to_string(restarts) + "-19";
    ASSERT_TRUE(runUntil([&] { return linked.cachedValue("77") == last && linked.cachedValue("78") == last; }, 10000))
        << "values after restart " << restarts;
    if (restarts == 2) warm = settledAllocatedBytes();

    sim->kill();
    ASSERT_TRUE(runUntil([&] { return linked.link.state() != VeskWebSocket::State::open; }, 10000));
    runFor(500);
    int attemptsBefore = linked.attempts;
    sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port, .values = {"5=1"}, .logPath = log});
    ++restarts;
    ASSERT_TRUE(linked.open(15000)) << "restart " << restarts;
    EXPECT_GT(linked.attempts, attemptsBefore);
  }
  EXPECT_TRUE(runUntil([] { return VeskWebSocket::handshakesInFlight() <= 1; }, 10000));
  size_t end = settledAllocatedBytes();
  std::printf("%d restarts; allocated after two %zu, at the end %zu\n", restarts, warm, end);
  EXPECT_GE(restarts, 10);
  // Every attempt asked again for the project's values.
  EXPECT_GE(static_cast<int>(loggedProjectStartRequests(log)), restarts + 1);
  EXPECT_LT(end, warm + 2 * kMiB) << "grew by " << (end - warm) << " bytes";
}

}  // namespace
