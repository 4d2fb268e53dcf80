/*
 * Checks when log lines reach stderr, in which order, and how control characters and overlong text
 * in them are written. Lines logged on the main loop wait for its next turn, up to a bound, while
 * an error goes out at once behind the lines already waiting. The tests log inside a single
 * dispatch through onTheLoop, then read written() where the moment matters and text() for the
 * complete output.
 */
#include "core/log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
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
  // The source holds the address of the local call, so this function has to stay until the
  // dispatch has run; the runUntil below waits for that. Returning G_SOURCE_REMOVE makes the
  // source fire once only.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  ASSERT_TRUE(runUntil([&] { return ran; }));
}

// Each search resumes behind the last match, so overlapping matches count once. The part must not
// be empty, or the position would never advance.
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
  // The test itself only polls, so the lines have to be written by the loop's own turning.
  ASSERT_TRUE(runUntil([&] { return captured.written().find("[qen-r] second") != std::string::npos; }, 2000))
      << "the loop's next turn writes the waiting lines";
  EXPECT_NE(captured.written().find("[qen-r] first\n[qen-r] second\n"), std::string::npos) << captured.written();
}

TEST(Log, AnotherThreadsLineNeverOvertakesWaitingLines) {
  StderrLog captured;
  onTheLoop([] {
    log::line("[qen-r] from the loop");
    std::thread worker([] { log::line("[qen-r] from a worker"); });
    // Joining inside the dispatch fixes the order: the worker logs while the loop's first line is
    // still waiting, and before the loop logs again.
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
    // Counted before the dispatch returns, when the loop has had no next turn in which to write.
    writtenDuringTheTurn = occurrences(captured.written(), "[WS] line ");
  });
  // With 2000 lines logged and at least 1000 out, no more than 1000 may be held back at this
  // point.
  EXPECT_GE(writtenDuringTheTurn, 1000u) << "lines wait for the loop only up to a bound";
  // In the end every line is there exactly once.
  EXPECT_EQ(occurrences(captured.text(), "[WS] line "), 2000u);
}

TEST(Log, ErrorsAreWrittenAtOnceAfterTheWaitingLines) {
  StderrLog captured;
  std::string seen;
  onTheLoop([&] {
    log::line("[qen-r] before the error");
    log::error("[qen-r] failed: ", std::runtime_error("boom"));
    // Read in the same dispatch as the error, so neither the error nor the line before it can have
    // waited for the loop.
    seen = captured.written();
  });
  const auto before = seen.find("[qen-r] before the error");
  const auto error = seen.find("[qen-r] failed: boom");
  ASSERT_NE(before, std::string::npos) << seen;
  ASSERT_NE(error, std::string::npos) << seen;
  EXPECT_LT(before, error);
}

TEST(Log, NoTextStartsALineOfItsOwn) {
  StderrLog captured;
  onTheLoop([] {
    // Written raw, the part after the newline would look like a separate [qen-r] line. Escaped, it
    // stays within the [WS] line.
    log::line("[WS] value: x\n[qen-r] project shown: /forged/path");
    log::line("[WS] value: \x1b[2Jcleared\r\x7f");
    log::error("[WS] failed for \"a\nb\": ", std::runtime_error("bad\n[qen-r] project shown: /forged/too"));
  });
  const std::string text = captured.text();
  EXPECT_EQ(text.find("\n[qen-r] project shown"), std::string::npos) << text;
  EXPECT_NE(text.find("[WS] value: x\\n[qen-r] project shown: /forged/path\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[WS] value: \\x1b[2Jcleared\\r\\x7f\n"), std::string::npos) << text;
  // Both the caller's prefix and the exception's message are escaped. The one real newline is the
  // log's own, in front of "caught at".
  EXPECT_NE(text.find("[WS] failed for \"a\\nb\": bad\\n[qen-r] project shown: /forged/too\n    caught at"),
            std::string::npos)
      << text;
}

TEST(Log, OutsideTextsAreEscapedAndBounded) {
  // Rows with a max of 512 stay well below it and test the escaping alone. The last row keeps 10
  // of 600 letters, then adds an ellipsis and the full length, so a reader can tell that text was
  // cut.
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain name.vesk", 512, "plain name.vesk"},
      {"caf\xc3\xa9 \xd0\x94", 512, "caf\xc3\xa9 \xd0\x94"},                      // UTF-8 stays as it is
      {"caf\xe9.vesk", 512, "caf\\xe9.vesk"},                                      // a byte that is not UTF-8
      {"a\nb\tc\rd\x1b", 512, "a\\nb\\tc\\rd\\x1b"},                                // C0 controls
      {"x\xc2\x85y\xc2\xa0", 512, "x\\xc2\\x85y\xc2\xa0"},                          // C1 NEL escaped, NBSP kept
      {"\xe0\x80\xaf", 512, "\\xe0\\x80\\xaf"},                                     // overlong form
      {"\xed\xa0\x80", 512, "\\xed\\xa0\\x80"},                                     // surrogate
      {"\xf0\x9f\x98", 512, "\\xf0\\x9f\\x98"},                                     // cut sequence
      {std::string(600, 'a'), 10, std::string(10, 'a') + "\xe2\x80\xa6(600 bytes)"},  // cut to the bound
  };
  for (const auto& c : cases) EXPECT_EQ(log::outside(c.in, c.max), c.out) << c.in;
}
