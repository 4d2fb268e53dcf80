/*
 * Exercises coroutine tasks on the GLib main loop: start and result order, exceptions,
 * cancellation through a TaskScope, worker threads, GIO calls and the async mutex. Small
 * coroutines append to a trace or set a flag, and the tests turn the loop with runTask or runUntil
 * and compare what was recorded. Where something must not happen, the loop is turned with a
 * condition that never holds, so a wrong resumption has time to show.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>
#include <unistd.h>

#include "core/async_mutex.h"
#include "core/awaitables.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"

using namespace qen;
using qen::testing::runTask;
using qen::testing::runUntil;

namespace {

// The trace is held by reference and must outlive the task, while the name is taken by value and
// lives in the coroutine frame across the sleep.
Task<int> delayedValue(int value, unsigned ms, std::vector<std::string>& trace, std::string name) {
  trace.push_back(name + " start");
  co_await sleepMs(ms);
  trace.push_back(name + " end");
  co_return value;
}

// Sleeps first, so the exception leaves a resumed coroutine and not the first slice run by the
// caller.
Task<int> failing() {
  co_await sleepMs(1);
  throw std::runtime_error("boom");
}

Task<void> appendAfter(std::vector<std::string>& trace, unsigned ms, std::string text) {
  co_await sleepMs(ms);
  trace.push_back(std::move(text));
}

}  // namespace

TEST(Task, IsLazyAndReturnsValuesInOrder) {
  std::vector<std::string> trace;
  auto task = delayedValue(7, 5, trace, "a");
  EXPECT_TRUE(trace.empty()) << "a task must not start before it is awaited";
  // Captures nothing and takes the trace as a parameter: parameters are kept in the coroutine
  // frame, but captures would stay in the lambda object, which can be gone when the task resumes.
  auto chain = [](std::vector<std::string>& trace) -> Task<int> {
    int a = co_await delayedValue(1, 10, trace, "a");
    int b = co_await delayedValue(2, 1, trace, "b");
    co_return a * 10 + b;
  };
  // 1 * 10 + 2 = 12. The second value has the shorter delay, yet starts only after the first has
  // ended, since each co_await finishes before the next call.
  EXPECT_EQ(runTask(chain(trace)), 12);
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
}

TEST(Task, TimersResumeInDeadlineOrder) {
  std::vector<std::string> trace;
  TaskScope scope;
  // The longer delay is spawned first, so spawn order and deadline order differ and only the
  // latter gives the expected trace.
  scope.spawn(appendAfter(trace, 30, "slow"));
  scope.spawn(appendAfter(trace, 5, "fast"));
  ASSERT_TRUE(runUntil([&] { return trace.size() == 2; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(scope.activeCount(), 0u);
}

TEST(Task, ExceptionsPropagateThroughAwaits) {
  auto outer = []() -> Task<std::string> {
    try {
      co_await failing();
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return std::string("not thrown");
  };
  EXPECT_EQ(runTask(outer()), "caught boom");
  EXPECT_THROW(runTask(failing()), std::runtime_error);
}

TEST(Task, SpawnedFailureIsLoggedNotThrown) {
  bool reached = false;
  auto body = [](bool& reached) -> Task<void> {
    reached = true;
    co_await sleepMs(1);
    throw std::runtime_error("detached failure");
  };
  qen::testing::captureStderr();
  spawn(body(reached), "[qen-r] detached: ");
  // Holds before the loop has turned: spawn runs the body at once up to its first suspension.
  ASSERT_TRUE(reached);
  runUntil([] { return false; }, 30);
  std::string err = qen::testing::capturedStderr();
  EXPECT_NE(err.find("[qen-r] detached: detached failure"), std::string::npos) << err;
}

namespace {

// An object that owns its tasks: destroying it must cancel them.
struct Owner {
  // Shared, so the test can still read the counter once the owner is destroyed.
  std::shared_ptr<int> touched = std::make_shared<int>(0);
  TaskScope tasks;

  // The frame holds its own reference to the counter but only a raw pointer into the owner, so the
  // task may resume only while the owner lives.
  static Task<void> waitThenTouch(std::shared_ptr<int> counter, int* member) {
    co_await sleepMs(20);
    ++*counter;
    ++*member;  // would be a use-after-free if this ever ran after the owner died
  }
  int memberValue = 0;
  void start() { tasks.spawn(waitThenTouch(touched, &memberValue)); }
};

}  // namespace

TEST(Task, DestroyedOwnerCancelsItsWaitingTasks) {
  auto counter = std::shared_ptr<int>();
  {
    auto owner = std::make_unique<Owner>();
    counter = owner->touched;
    owner->start();
    EXPECT_EQ(owner->tasks.activeCount(), 1u);
  }
  runUntil([] { return false; }, 60);
  EXPECT_EQ(*counter, 0) << "a cancelled task resumed after its owner was gone";
}

TEST(Task, AliveWatchTellsATaskItsObjectIsGone) {
  struct Screen {
    LifeGuard life;
    int redraws = 0;
  };
  auto screen = std::make_unique<Screen>();
  bool sawGone = false;
  auto flow = [](Screen* screen, bool& sawGone) -> Task<void> {
    // The watch is taken before the first suspension, while the screen surely exists; afterwards
    // the raw pointer may be used only if the watch still reports it alive.
    Alive alive = screen->life.watch();
    co_await sleepMs(10);
    if (!alive) {
      sawGone = true;
      co_return;
    }
    screen->redraws++;
  };
  TaskScope appScope;  // the flow belongs to someone else than the screen
  appScope.spawn(flow(screen.get(), sawGone));
  // The flow is asleep here and its scope lives on, so it is not cancelled: it resumes and has to
  // notice the loss itself.
  screen.reset();
  ASSERT_TRUE(runUntil([&] { return sawGone; }));
}

TEST(Task, ScopeDestroyedByItsOwnTaskFinishesTheSliceSafely) {
  struct Holder {
    std::unique_ptr<TaskScope> scope = std::make_unique<TaskScope>();
  } holder;
  bool afterSecondWait = false;
  auto body = [](Holder& h, bool& after) -> Task<void> {
    co_await sleepMs(1);
    // Destroys the scope that owns this coroutine from inside it. The frame must last until the
    // next suspension, and the wait after that must never resume.
    h.scope.reset();  // the owner goes away while this very task runs
    co_await sleepMs(1);
    after = true;
  };
  holder.scope->spawn(body(holder, afterSecondWait));
  runUntil([] { return false; }, 40);
  EXPECT_FALSE(afterSecondWait);
}

TEST(Task, WorkerRunsOffTheMainThreadAndReturnsResult) {
  auto mainThread = std::this_thread::get_id();
  auto flow = [](std::thread::id mainThread) -> Task<bool> {
    // The worker returns its own thread id; the second comparison checks that the code after the
    // await is back on the main thread.
    auto workerThread = co_await runOnWorker([] { return std::this_thread::get_id(); });
    co_return workerThread != mainThread && std::this_thread::get_id() == mainThread;
  };
  EXPECT_TRUE(runTask(flow(mainThread)));
}

TEST(Task, WorkerExceptionIsRethrownOnMainLoop) {
  auto flow = []() -> Task<int> {
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    co_return co_await runOnWorker([]() -> int { throw std::runtime_error("disk gone"); });
  };
  EXPECT_THROW(runTask(flow()), std::runtime_error);
}

TEST(Task, CancelledWorkerResultIsDropped) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool resumed = false;
  {
    TaskScope scope;
    auto flow = [](std::atomic<bool>& release, std::atomic<bool>& finished, bool& resumed) -> Task<void> {
      co_await runOnWorker([&release, &finished] {
        while (!release) g_usleep(500);
        finished = true;
      });
      resumed = true;
    };
    // The scope ends right after this, while the worker still spins on the unset flag, so
    // cancellation comes before the result exists.
    scope.spawn(flow(release, finished, resumed));
  }
  release = true;
  // The worker refers to local variables, so the test waits for its last write before going on;
  // the extra turns below would let a stray resumption show.
  ASSERT_TRUE(runUntil([&] { return finished.load(); }));
  runUntil([] { return false; }, 30);
  EXPECT_FALSE(resumed);
}

TEST(Task, GioCallDeliversResultAndErrors) {
  gchar* tmp = nullptr;
  gint fd = g_file_open_tmp("qen-task-XXXXXX", &tmp, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  GCharPtr path(tmp);
  ASSERT_TRUE(g_file_set_contents(path.get(), "hello", 5, nullptr));

  auto read = [](std::string p) -> Task<std::string> {
    // Stays in the coroutine frame across the await, which keeps the raw pointer used by both
    // lambdas valid.
    GObjectPtr<GFile> file(g_file_new_for_path(p.c_str()));
    GFile* f = file.get();
    auto bytes = co_await gioCall<GBytesPtr>(
        [f](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { g_file_load_bytes_async(f, c, cb, d); },
        [f](GObject*, GAsyncResult* r) {
          GError* e = nullptr;
          GBytes* b = g_file_load_bytes_finish(f, r, nullptr, &e);
          // A failed load leaves no bytes, so the error is thrown before the result, a reference
          // the caller owns, is wrapped.
          throwIfError(e);
          return GBytesPtr(b);
        });
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    co_return std::string(data, size);
  };
  EXPECT_EQ(runTask(read(path.get())), "hello");
  g_remove(path.get());
  try {
    runTask(read(path.get()));
    FAIL() << "reading a missing file must fail";
  } catch (const GioError& e) {
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << e.what();
  }
}

TEST(Task, AfterNextFrameWithoutWindowIsAnIdleTurn) {
  std::vector<std::string> trace;
  auto flow = [](std::vector<std::string>& trace) -> Task<void> {
    trace.push_back("before");
    co_await afterNextFrame();
    trace.push_back("after");
  };
  TaskScope scope;
  scope.spawn(flow(trace));
  EXPECT_EQ(trace, (std::vector<std::string>{"before"}));
  ASSERT_TRUE(runUntil([&] { return trace.size() == 2; }));
}

TEST(AsyncMutex, SerialisesHoldersInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<std::string> trace;
  auto critical = [](AsyncMutex& m, std::vector<std::string>& trace, std::string name, unsigned ms) -> Task<void> {
    // The lock is held until this variable is destroyed at the end of the coroutine, so it spans
    // the sleep.
    auto hold = co_await m.lock();
    trace.push_back(name + " in");
    co_await sleepMs(ms);
    trace.push_back(name + " out");
  };
  TaskScope scope;
  // The first holder sleeps 20 ms and the others 1 ms; without the mutex both would finish inside
  // its section.
  scope.spawn(critical(mutex, trace, "a", 20));
  scope.spawn(critical(mutex, trace, "b", 1));
  scope.spawn(critical(mutex, trace, "c", 1));
  ASSERT_TRUE(runUntil([&] { return trace.size() == 6; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mutex.idle());
}

TEST(AsyncMutex, CancelledWaiterPassesTheLockOn) {
  AsyncMutex mutex;
  std::vector<std::string> trace;
  auto critical = [](AsyncMutex& m, std::vector<std::string>& trace, std::string name) -> Task<void> {
    auto hold = co_await m.lock();
    trace.push_back(name);
    co_await sleepMs(5);
  };
  TaskScope keep;
  keep.spawn(critical(mutex, trace, "first"));
  {
    TaskScope dropped;
    // Queues behind the first holder and is cancelled while waiting. Were it left in the queue,
    // the third task would never get the lock.
    dropped.spawn(critical(mutex, trace, "cancelled"));
  }
  keep.spawn(critical(mutex, trace, "third"));
  // The third name is recorded before that task sleeps with the lock held, so the trace alone
  // would not show that the mutex was released.
  ASSERT_TRUE(runUntil([&] { return trace.size() == 2 && mutex.idle(); }));
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "third"}));
}
