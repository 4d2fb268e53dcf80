/*
 * Tests how RemoteProjectController hands project paths to its handler: paths requested without
 * one wait in pending, and setting a handler replays them. Delivery takes place on the main loop,
 * so the tests run the loop until the expected state appears. They share one instance, which the
 * fixture drains after each test.
 */
#include "services/servers/remote_project_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/awaitables.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

// Every test leaves the shared controller without handler and without pending paths.
class RemoteProjectControllerTest : public ::testing::Test {
 protected:
  // Setting a handler is what empties pending, so leftovers go to a throwaway one. It refers to
  // the local drained and must be removed before this method returns.
  void TearDown() override {
    auto& c = RemoteProjectController::instance();
    std::vector<std::string> drained;
    c.setHandler([&](std::string p) -> Task<void> {
      drained.push_back(p);
      co_return;
    });
    testing::runUntil([&] { return c.pending().empty(); }, 2000);
    // A condition that is never true makes this a plain wait with the loop running.
    testing::runUntil([] { return false; }, 50);  // replays land
    c.setHandler({});
  }

  // The handler takes its path by value, so the coroutine owns its copy.
  RemoteProjectController::Handler recorder() {
    return [this](std::string path) -> Task<void> {
      opened.push_back(path);
      co_return;
    };
  }

  std::vector<std::string> opened;
};

TEST_F(RemoteProjectControllerTest, RepeatedRequestsBeforeAHandlerOpenOnce) {
  auto& c = RemoteProjectController::instance();
  for (int i = 0; i < 3; ++i) c.requestOpen("/u/hall.vesk");
  ASSERT_TRUE(testing::runUntil([&] { return c.pending().size() == 1; }));
  c.setHandler(recorder());
  // The list is empty as soon as setHandler returns, before the loop has delivered anything.
  EXPECT_TRUE(c.pending().empty());
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
  // Waiting for the first opening would not reveal a duplicate, so the loop runs on for a moment.
  testing::runUntil([] { return false; }, 100);
  EXPECT_EQ(opened, std::vector<std::string>{"/u/hall.vesk"});
}

TEST_F(RemoteProjectControllerTest, DifferentPathsAreReplayedInArrivalOrder) {
  auto& c = RemoteProjectController::instance();
  c.requestOpen("/u/a.vesk");
  c.requestOpen("/u/b.oxel");
  ASSERT_TRUE(testing::runUntil([&] { return c.pending().size() == 2; }));
  c.setHandler(recorder());
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<std::string>{"/u/a.vesk", "/u/b.oxel"}));
}

TEST_F(RemoteProjectControllerTest, RequestsWithAHandlerAreNeverStored) {
  auto& c = RemoteProjectController::instance();
  c.setHandler(recorder());
  c.requestOpen("/u/a.vesk");
  // The loop has not run since the request, so a synchronous call would show here.
  EXPECT_TRUE(opened.empty()) << "handed over after a frame, not at once";
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
  EXPECT_TRUE(c.pending().empty());
}

TEST_F(RemoteProjectControllerTest, AFailingHandlerLeavesNoTraceAndLaterRequestsGoOn) {
  auto& c = RemoteProjectController::instance();
  int calls = 0;
  // Fails only after a suspension, so this error arrives through the task, whereas the one below
  // leaves the handler call itself. The controller has to survive both.
  auto later = [](std::string path, std::vector<std::string>& into) -> Task<void> {
    co_await sleepMs(1);
    if (path == "/u/throws-later.vesk") throw std::runtime_error("later");
    into.push_back(path);
  };
  // Not a coroutine: it can fail before it returns a task.
  c.setHandler([&](std::string path) -> Task<void> {
    ++calls;
    if (path == "/u/throws-at-once.vesk") throw std::runtime_error("at once");
    return later(path, opened);
  });
  qen::testing::captureStderr();
  c.requestOpen("/u/throws-at-once.vesk");
  c.requestOpen("/u/throws-later.vesk");
  c.requestOpen("/u/fine.vesk");
  bool done = testing::runUntil([&] { return opened.size() == 1; });
  // Capture ends before the assertion, which would otherwise leave the test with stderr still
  // redirected.
  std::string err = qen::testing::capturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err, "") << "errors are swallowed without a line";
}

TEST_F(RemoteProjectControllerTest, RemovingTheHandlerKeepsLaterRequestsPending) {
  auto& c = RemoteProjectController::instance();
  c.setHandler(recorder());
  // An empty handler returns the controller to storing requests.
  c.setHandler({});
  c.requestOpen("/u/later.vesk");
  ASSERT_TRUE(testing::runUntil([&] { return c.pending().size() == 1; }));
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace qen
