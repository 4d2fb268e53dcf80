#include "services/platform/ui_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/main_loop.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

// Without a window, every kind of dispatch runs on a later turn of the main
// loop, never inside the caller.
TEST(UiDispatch, ActionsRunLaterOnTheMainLoopInOrder) {
  std::vector<std::string> ran;
  UiDispatch::forDialog([&] { ran.push_back("dialog"); });
  UiDispatch::afterFrame([&] { ran.push_back("frame"); });
  UiDispatch::onMain([&] { ran.push_back("main"); });
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(testing::runUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran.back(), "dialog") << "a dialog waits for a second frame";
}

TEST(UiDispatch, AFailingActionIsLoggedAndLaterOnesStillRun) {
  bool later = false;
  qen::testing::captureStderr();
  UiDispatch::onMain([] { throw std::runtime_error("boom"); });
  UiDispatch::afterFrame([&] { later = true; });
  ASSERT_TRUE(testing::runUntil([&] { return later; }));
  std::string err = qen::testing::capturedStderr();
  EXPECT_NE(err.find("[qen-r] dispatched action failed: boom"), std::string::npos) << err;
}

}  // namespace
}  // namespace qen
