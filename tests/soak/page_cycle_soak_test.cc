// A slideshow that never ends: page A shows B after a short delay, B shows A.
// Each page change runs the show actions of the next page, whose last entry
// starts the next change; the changes that are over must be freed, so that
// the cycle runs in memory that stays flat however long it goes on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/document.h"
#include "soak/soak_support.h"
#include "support/main_loop.h"
#include "support/memory_use.h"
#include "support/navigation_harness.h"

using namespace qen;
using namespace qen::testing;

namespace {

Json slide(const std::string& id, const std::string& next, const std::string& delayMs) {
  return Json{{"id", id},
              {"name", id},
              {"elements", Json::array({Json{{"id", id + "-label"},
                                             {"type", "button"},
                                             {"states", {{"0", {{"text", id}}}, {"1", {{"text", id}}}}}}})},
              {"action1", Json::array({Json{{"property", "State"}, {"value", "1"}, {"target", id + "-label"}},
                                       Json{{"property", "DELAY"}, {"value", delayMs}},
                                       Json{{"property", "SHOW"}, {"value", next}}})},
              {"action0", Json::array({Json{{"property", "State"}, {"value", "0"}, {"target", id + "-label"}}})}};
}

}  // namespace

class PageCycleSoak : public ::testing::TestWithParam<const char*> {};

TEST_P(PageCycleSoak, TenThousandChangesRunInFlatMemory) {
  constexpr size_t kWarmUp = 1000;
  constexpr size_t kChanges = 10000;
  NavigationHarness h(Json{{"pages", Json::array({slide("A", "B", GetParam()), slide("B", "A", GetParam())})}});
  size_t changes = 0;
  // The harness logs what navigation does; only the page changes are counted.
  auto changesReach = [&](size_t wanted) {
    return runUntil(
        [&] {
          for (const auto& line : h.log)
            if (line == "page changed") ++changes;
          h.log.clear();
          return changes >= wanted;
        },
        200000);
  };
  h.navigator->renderProject();
  ASSERT_TRUE(changesReach(kWarmUp));
  const size_t warm = allocatedBytes();
  const size_t warmRss = residentBytes();
  ASSERT_TRUE(changesReach(kChanges));
  const size_t end = allocatedBytes();
  const size_t endRss = residentBytes();
  std::printf("allocated after %zu changes %zu, after %zu %zu; resident %zu, %zu\n", kWarmUp, warm, changes, end,
              warmRss, endRss);
  EXPECT_LT(end, warm + kMiB) << "grew by " << (end - warm) << " bytes";
  // The sanitizer's quarantine keeps freed blocks resident; there the count
  // of bytes in use above is the check.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(endRss, warmRss + kMiB) << "resident memory grew by " << (endRss - warmRss) << " bytes";
#endif
  EXPECT_LE(h.navigator->operationsUnderWay() + h.runner->activeRunCount(), 3u);
}

// A delay of 0 does nothing, so the change follows at once; 1 ms waits on a timer.
INSTANTIATE_TEST_SUITE_P(Delays, PageCycleSoak, ::testing::Values("0", "1"));
