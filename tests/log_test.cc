#include "core/log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support/main_loop.h"
#include "support/stderr_log.h"

using namespace qen;
using namespace qen::testing;

namespace {

// Runs `body` inside one dispatch of the main loop, as the player's code runs.
void onTheLoop(const std::function<void()>& body) {
  bool ran = false;
  std::function<void()> call = [&] {
    body();
    ran = true;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  ASSERT_TRUE(runUntil([&] { return ran; }));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST(Log, MainLoopLinesComeOutOnTheLoopsNextTurnInTheirOrder) {
  StderrLog captured;
  onTheLoop([] {
    log::line("[qen-r] first");
    log::line("[qen-r] second");
  });
  ASSERT_TRUE(runUntil([&] { return captured.written().find("[qen-r] second") != std::string::npos; }, 2000))
      << "the loop's next turn writes the waiting lines";
  EXPECT_NE(captured.written().find("[qen-r] first\n[qen-r] second\n"), std::string::npos) << captured.written();
}

TEST(Log, AnotherThreadsLineNeverOvertakesWaitingLines) {
  StderrLog captured;
  onTheLoop([] {
    log::line("[qen-r] from the loop");
    std::thread worker([] { log::line("[qen-r] from a worker"); });
    worker.join();
    log::line("[qen-r] loop again");
  });
  const std::string text = captured.text();
  const auto loop = text.find("[qen-r] from the loop");
  const auto worker = text.find("[qen-r] from a worker");
  const auto again = text.find("[qen-r] loop again");
  ASSERT_NE(loop, std::string::npos) << text;
  ASSERT_NE(worker, std::string::npos) << text;
  ASSERT_NE(again, std::string::npos) << text;
  EXPECT_LT(loop, worker);
  EXPECT_LT(worker, again);
}

TEST(Log, ABusyTurnsLinesGoOutWhileTheTurnLasts) {
  StderrLog captured;
  size_t writtenDuringTheTurn = 0;
  onTheLoop([&] {
    for (int i = 0; i < 2000; ++i) log::line("[WS] line " + std::to_string(i));
    writtenDuringTheTurn = occurrences(captured.written(), "[WS] line ");
  });
  EXPECT_GE(writtenDuringTheTurn, 1000u) << "lines wait for the loop only up to a bound";
  EXPECT_EQ(occurrences(captured.text(), "[WS] line "), 2000u);
}

TEST(Log, ErrorsAreWrittenAtOnceAfterTheWaitingLines) {
  StderrLog captured;
  std::string seen;
  onTheLoop([&] {
    log::line("[qen-r] before the error");
    log::error("[qen-r] failed: ", std::runtime_error("boom"));
    seen = captured.written();
  });
  const auto before = seen.find("[qen-r] before the error");
  const auto error = seen.find("[qen-r] failed: boom");
  ASSERT_NE(before, std::string::npos) << seen;
  ASSERT_NE(error, std::string::npos) << seen;
  EXPECT_LT(before, error);
}
