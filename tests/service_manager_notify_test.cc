/*
 * Plays the service manager's end of the notification socket inside the test process and checks
 * which messages a ServiceManagerNotify sends there. The environment is prepared before the
 * notifier is constructed, since it says where to send and whether a watchdog is wanted. The
 * parameterized test binds a ManagerSocket, lets the main loop drive the timer and gathers the
 * messages in one list, whose counts decide the result. The other tests need no listening socket:
 * they look at the interval, a missing NOTIFY_SOCKET and an address without a listener.
 */
#include "services/platform/service_manager_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::runUntil;
using qen::testing::ScopedEnv;
using qen::testing::TempDir;

namespace {

// The service manager's end: a datagram socket bound to a file or to an
// abstract name ("@name"), read without waiting.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) : _name(name) {
    _fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Linux marks an abstract name by a zero first byte, so the "@" only stands in for it in text.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length ends exactly at the name, because in an abstract address trailing zero bytes
    // would count as part of the name. The name has to fit in sun_path, 108 bytes on Linux.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    _bound = bind(_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  bool bound() const { return _bound; }

  // Every message waiting now, in order.
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(_fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      // An empty queue makes the non-blocking recv return -1, which ends the loop. An empty
      // datagram returns 0 and is kept as an empty string.
      if (n < 0) break;
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
  }

 private:
  std::string _name;
  paths::UniqueFd _fd;
  bool _bound = false;
};

size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

struct NotifyCase {
  const char* name;
  bool abstractSocket;
  const char* watchdogUsec;  // nullptr: not set
  const char* watchdogPid;   // "self", "parent", "other" or nullptr
  bool expectWatchdog;
};

std::string pidText(const char* which) {
  // Must not be null; the test unsets WATCHDOG_PID itself in that case.
  const std::string w = which;
  if (w == "self") return std::to_string(getpid());
  if (w == "parent") return std::to_string(getppid());
  return "1";  // some other process: init
}

class ServiceManagerNotifyCases : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(ServiceManagerNotifyCases, SendsReadyOnceAndWatchdogWhenAsked) {
  const NotifyCase& c = GetParam();
  TempDir dir;
  // An abstract name has no directory to keep it apart from other runs, so the process id does
  // that.
  const std::string name = c.abstractSocket ? "@qen-notify-test-" + std::to_string(getpid()) : dir / "notify";
  ManagerSocket manager(name);
  ASSERT_TRUE(manager.bound()) << name;

  ScopedEnv env("NOTIFY_SOCKET", name);
  if (c.watchdogUsec)
    env.set("WATCHDOG_USEC", c.watchdogUsec);
  else
    env.unset("WATCHDOG_USEC");
  if (c.watchdogPid)
    env.set("WATCHDOG_PID", pidText(c.watchdogPid));
  else
    env.unset("WATCHDOG_PID");

  std::vector<std::string> received;
  {
    ServiceManagerNotify notify;
    EXPECT_TRUE(notify.enabled());
    notify.startWatchdog();
    notify.notifyReady();
    // The repeated call must add no message; the count of exactly one READY=1 below depends on it.
    notify.notifyReady();

    if (c.expectWatchdog) {
      // Several timer turns of the main loop, each with its own message.
      EXPECT_TRUE(runUntil([&] {
        // Taking a message removes it from the socket, so the list outlives the lambda and adds up
        // over the turns.
        for (auto& m : manager.take()) received.push_back(m);
        return countOf(received, "WATCHDOG=1") >= 4;
      }));
    } else {
      // A zero interval means no watchdog, whether the variable is unset, unreadable, zero or
      // meant for another process.
      EXPECT_EQ(notify.watchdogInterval().count(), 0);
      EXPECT_TRUE(runUntil([&] {
        for (auto& m : manager.take()) received.push_back(m);
        return countOf(received, "READY=1") >= 1;
      }));
    }
  }
  // Once the notifier is gone its timer has stopped with it.
  g_main_context_iteration(nullptr, FALSE);
  for (auto& m : manager.take()) received.push_back(m);

  EXPECT_EQ(countOf(received, "READY=1"), 1u);
  if (!c.expectWatchdog) EXPECT_EQ(countOf(received, "WATCHDOG=1"), 0u);
  for (const auto& m : received) EXPECT_TRUE(m == "READY=1" || m == "WATCHDOG=1") << m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceManagerNotifyCases,
    ::testing::Values(NotifyCase{"FileSocketWithWatchdog", false, "100000", nullptr, true},
                      NotifyCase{"AbstractSocketWithWatchdog", true, "100000", "self", true},
                      NotifyCase{"WatchdogOfTheParentCompositor", false, "100000", "parent", true},
                      NotifyCase{"NoWatchdogAsked", false, nullptr, nullptr, false},
                      NotifyCase{"WatchdogOfAnotherProcess", false, "100000", "other", false},
                      NotifyCase{"UnreadableWatchdogInterval", false, "soon", nullptr, false},
                      NotifyCase{"ZeroWatchdogInterval", false, "0", nullptr, false}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

TEST(ServiceManagerNotify, HalfTheManagersIntervalBetweenMessages) {
  TempDir dir;
  ScopedEnv env("NOTIFY_SOCKET", dir / "notify");
  env.set("WATCHDOG_USEC", "30000000").unset("WATCHDOG_PID");
  ServiceManagerNotify notify;
  // Microseconds: 30000000 / 2 = 15000000, known without calling startWatchdog.
  EXPECT_EQ(notify.watchdogInterval().count(), 15000000);
}

TEST(ServiceManagerNotify, DoesNothingWithoutAManager) {
  ScopedEnv env;
  // The watchdog stays requested, so the missing socket name alone must disable the notifier.
  env.unset("NOTIFY_SOCKET").set("WATCHDOG_USEC", "100000");
  ServiceManagerNotify notify;
  EXPECT_FALSE(notify.enabled());
  notify.startWatchdog();
  notify.notifyReady();
  EXPECT_FALSE(notify.send("READY=1"));
}

TEST(ServiceManagerNotify, AManagerThatIsGoneCostsNothing) {
  TempDir dir;
  ScopedEnv env("NOTIFY_SOCKET", dir / "nobody-listens");
  env.unset("WATCHDOG_USEC");
  ServiceManagerNotify notify;
  // Being enabled depends on the variable, not on a listener; only the send itself reports the
  // failure.
  EXPECT_TRUE(notify.enabled());
  EXPECT_FALSE(notify.send("READY=1"));
  notify.notifyReady();
}

}  // namespace
