/*
 * Checks how OpenRequests merges and queues requests so that one load runs at a time. A scheduled
 * request waits for the merge time, and a newer one replaces it; open() starts at once, or fills
 * the single queue place while a load is running. GatedLoader takes the real loader's place and
 * records starts and ends. Timers advance only while runUntil turns the main loop.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/awaitables.h"
#include "core/one_shot.h"
#include "open_requests.h"
#include "support/main_loop.h"

using namespace qen;
using namespace qen::testing;

namespace {

// A loader whose loads end when the test says so.
struct GatedLoader {
  std::vector<OpenRequests::Request> started;
  std::vector<std::string> finished;
  // Whichever side asks first creates the gate. A map does not move its entries, so a gate being
  // waited on stays put when others are added.
  std::map<std::string, OneShot<bool>> gates;
  bool gated = false;

  OpenRequests::Loader loader() {
    // Captures this, so the GatedLoader must outlive the OpenRequests that holds the loader. The
    // request is taken by value and thus survives the wait.
    return [this](OpenRequests::Request r) -> Task<void> {
      started.push_back(r);
      if (gated) {
        auto wait = gates[r.path].wait();
        co_await wait;
      }
      finished.push_back(r.path);
    };
  }
  void release(const std::string& path) { gates[path].set(true); }
};

}  // namespace

TEST(OpenRequests, RequestsLessThanTheMergeTimeApartOpenOnlyTheLast) {
  GatedLoader loads;
  OpenRequests requests(loads.loader(), 150);
  requests.schedule("/a.vesk", false);
  // A condition that never holds makes this a plain pause. The two pauses add up to 120, below the
  // merge time of 150, so nothing has opened when /c.vesk arrives.
  runUntil([] { return false; }, 60);
  requests.schedule("/b.vesk", false);
  runUntil([] { return false; }, 60);
  requests.schedule("/c.vesk", true);
  EXPECT_TRUE(runUntil([&] { return !loads.finished.empty(); }));
  // Waits until nothing is pending, so that a surplus load would show up in started.
  runUntil([&] { return !requests.waiting() && !requests.loading(); });
  EXPECT_EQ(loads.started, (std::vector<OpenRequests::Request>{{"/c.vesk", true}}));
}

TEST(OpenRequests, RequestsFurtherApartEachOpen) {
  GatedLoader loads;
  OpenRequests requests(loads.loader(), 50);
  requests.schedule("/a.vesk", false);
  EXPECT_TRUE(runUntil([&] { return loads.finished.size() == 1; }));
  requests.schedule("/b.vesk", false);
  EXPECT_TRUE(runUntil([&] { return loads.finished.size() == 2; }));
  EXPECT_EQ(loads.finished, (std::vector<std::string>{"/a.vesk", "/b.vesk"}));
}

TEST(OpenRequests, ARequestDuringALoadOpensAfterItAndTheLastWins) {
  GatedLoader loads;
  loads.gated = true;
  OpenRequests requests(loads.loader(), 50);
  TaskScope scope;
  scope.spawn(requests.open({"/first.vesk", false}));
  EXPECT_TRUE(requests.loading());
  scope.spawn(requests.open({"/second.vesk", false}));
  requests.schedule("/third.vesk", true);
  // /third.vesk is still within its merge time, so the queue holds /second.vesk until the wait
  // below sees it replaced.
  EXPECT_EQ(requests.queued(), (OpenRequests::Request{"/second.vesk", false}));
  EXPECT_TRUE(runUntil([&] { return requests.queued() == OpenRequests::Request{"/third.vesk", true}; }));
  EXPECT_EQ(loads.started.size(), 1u);  // nothing overlaps the running load

  // Ending the first load starts the queued one. /second.vesk was overwritten and never reaches
  // the loader.
  loads.release("/first.vesk");
  EXPECT_TRUE(runUntil([&] { return loads.started.size() == 2; }));
  EXPECT_EQ(loads.started.back(), (OpenRequests::Request{"/third.vesk", true}));
  loads.release("/third.vesk");
  EXPECT_TRUE(runUntil([&] { return !requests.loading(); }));
  EXPECT_EQ(loads.finished, (std::vector<std::string>{"/first.vesk", "/third.vesk"}));
}

TEST(OpenRequests, AFailingLoadDoesNotStopTheNext) {
  int calls = 0;
  OpenRequests requests(
      [&](OpenRequests::Request) -> Task<void> {
        ++calls;
        throw std::runtime_error("broken bundle");
        // Never reached, but needed to make the lambda a coroutine.
        co_return;
      },
      20);
  runTask(requests.open({"/a.vesk", false}));
  // Were the failed load still counted as running, this request would only be queued and calls
  // would stay at 1.
  runTask(requests.open({"/b.vesk", false}));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(requests.loading());
}

TEST(OpenRequests, NothingRunsAfterTheOwnerHasGone) {
  GatedLoader loads;
  {
    OpenRequests requests(loads.loader(), 30);
    // The block ends with the merge time of 30 still running. The pause of 150 afterwards gives a
    // leftover timer ample time to fire.
    requests.schedule("/a.vesk", false);
  }
  runUntil([] { return false; }, 150);
  EXPECT_TRUE(loads.started.empty());
}
