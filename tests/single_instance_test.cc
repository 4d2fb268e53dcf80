/*
 * Puts SingleInstance guards on a loopback port and checks what the guard that owns the port
 * opens. A test builds Guards, whose first guard takes the port before the second may start.
 * Forwards then reach it through the second guard or as raw bytes from sendRaw, and settle waits
 * until the first guard has counted them; the opened list is compared only after that wait. The
 * last tests cover the line splitter, a port nobody listens on and a port that is bound but never
 * accepts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/glib_ptr.h"
#include "services/platform/single_instance.h"
#include "support/free_port.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

namespace {

int freePort() { return freeLoopbackPort(); }

// Sends raw bytes to the guard as one forward.
void sendRaw(int port, const std::string& bytes) {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GError* error = nullptr;
  GObjectPtr<GSocketConnection> connection(
      g_socket_client_connect_to_host(client.get(), "127.0.0.1", static_cast<guint16>(port), nullptr, &error));
  // A failed ASSERT returns from this helper only; the calling test records the failure and runs
  // on.
  ASSERT_TRUE(connection) << (error ? error->message : "");
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  ASSERT_TRUE(g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr));
  // Closing marks the end of the forward. For an empty payload the close is all the guard gets to
  // see.
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
}

// Members are built in declaration order, so port and opened exist before the guards that use
// them. The first callback captures this, so a Guards object must stay where it was built.
struct Guards {
  int port = freePort();
  std::vector<std::string> opened;
  SingleInstance first{port, [this](std::string p) { opened.push_back(std::move(p)); }};
  SingleInstance second{port, [](std::string) { ADD_FAILURE() << "the second player opened something"; }};

  // False means this start owns the port and carries on; true means it should end. EXPECT is used
  // because a constructor cannot hold an ASSERT, which returns a value-less return.
  Guards() { EXPECT_FALSE(runTask(first.acquireOrForward(std::nullopt))); }
  // Lets the first guard handle `forwards` connections in all.
  void settle(unsigned long forwards) { EXPECT_TRUE(runUntil([&] { return first.forwardsHandled() >= forwards; }, 5000)); }
};

}  // namespace

TEST(SingleInstance, SecondStartHandsItsPathToTheFirst) {
  TempDir dir;
  std::string bundle = dir.write("b.vesk", "x");
  Guards g;
  EXPECT_TRUE(g.first.serving());
  EXPECT_TRUE(runTask(g.second.acquireOrForward(bundle)));
  EXPECT_FALSE(g.second.serving());
  g.settle(1);
  EXPECT_EQ(g.opened, std::vector<std::string>{bundle});
}

TEST(SingleInstance, SecondStartWithoutPathChangesNothing) {
  Guards g;
  EXPECT_TRUE(runTask(g.second.acquireOrForward(std::nullopt)));
  // A start without a path still counts as one handled forward, otherwise this wait would time
  // out.
  g.settle(1);
  EXPECT_TRUE(g.opened.empty());
}

TEST(SingleInstance, EveryLineOfOneForwardIsACandidate) {
  TempDir dir;
  std::string a = dir.write("a.vesk", "x");
  std::string b = dir.write("b.oxel", "x");
  std::string c = dir.write("c.lumoproj", "x");
  Guards g;
  // Mixes the three line ends and leaves the last line open. The absent file, the option and the
  // blank line are dropped, while the order of the rest is kept.
  sendRaw(g.port, a + "\n" + dir / "missing.vesk" + "\r\n" + b + "\r" + "--option\n\n" + c);
  g.settle(1);
  EXPECT_EQ(g.opened, (std::vector<std::string>{a, b, c}));
}

TEST(SingleInstance, RelativePathsResolveAgainstTheRunningPlayer) {
  TempDir dir;
  std::string a = dir.write("proj/a.vesk", "x");
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the temporary directory goes away.
  gchar* old = g_get_current_dir();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Guards g;
  sendRaw(g.port, "  \"proj/a.vesk\"  \n");
  g.settle(1);
  EXPECT_EQ(chdir(old), 0);
  g_free(old);
  EXPECT_EQ(g.opened, std::vector<std::string>{a});
}

struct BadForward {
  const char* what;
  std::string bytes;
};

class SingleInstanceBadForward : public ::testing::TestWithParam<BadForward> {};

// A bad forward is dropped whole; the guard goes on serving.
TEST_P(SingleInstanceBadForward, IsDroppedAndTheGuardServesOn) {
  TempDir dir;
  std::string a = dir.write("a.vesk", "x");
  Guards g;
  std::string bytes = GetParam().bytes;
  auto at = bytes.find("@A");
  // Parameters are built before any temporary directory exists, so "@A" holds the place of the
  // real path. That valid first line would be opened if lines were acted on singly.
  if (at != std::string::npos) bytes.replace(at, 2, a);
  sendRaw(g.port, bytes);
  g.settle(1);
  EXPECT_TRUE(g.opened.empty()) << GetParam().what;
  sendRaw(g.port, a + "\n");
  // The count is cumulative: the bad forward was the first, this one the second.
  g.settle(2);
  EXPECT_EQ(g.opened, std::vector<std::string>{a}) << GetParam().what;
}

// The 5000-character line breaks the limit on one line. The 70 * 1024 newlines keep every line
// empty, so only the limit on the total can stop them.
INSTANTIATE_TEST_SUITE_P(Cases, SingleInstanceBadForward,
                         ::testing::Values(BadForward{"malformed UTF-8", "@A\n\xff\xfe\n"},
                                           BadForward{"over-long line", "@A\n" + std::string(5000, 'x') + "\n"},
                                           BadForward{"too many bytes", "@A\n" + std::string(70 * 1024, '\n')},
                                           BadForward{"nothing", ""}));

TEST(SingleInstance, ForwardLinesSplitOnEveryLineEnd) {
  EXPECT_EQ(SingleInstance::forwardLines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SingleInstance::forwardLines("\n\r\n"), std::vector<std::string>{});
  // A lone 0xC3 starts a two-byte UTF-8 sequence that never ends, which throws instead of yielding
  // a line.
  EXPECT_THROW(SingleInstance::forwardLines("\xc3"), std::exception);
}

TEST(SingleInstance, NobodyListeningMeansNoForward) {
  SingleInstance lone(freePort(), [](std::string) {});
  EXPECT_FALSE(runTask(lone._tryForward(std::string("/x.vesk"))));
}

// A port held by something that never accepts: the second start keeps trying
// (25 attempts, 200 ms apart) and then ends anyway.
TEST(SingleInstance, PortHeldByAStrangerEndsAfterTheRetries) {
  int port = freePort();
  GError* error = nullptr;
  GObjectPtr<GSocket> squatter(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  ASSERT_TRUE(g_socket_bind(squatter.get(), address.get(), FALSE, &error));  // bound, never listening
  SingleInstance guard(port, [](std::string) {});
  auto started = g_get_monotonic_time();
  EXPECT_TRUE(runTask(guard.acquireOrForward(std::nullopt), 30000));
  EXPECT_FALSE(guard.serving());
  // 25 attempts have 24 pauses between them, and the clock counts microseconds: 24 * 200 * 1000 is
  // 4.8 seconds.
  EXPECT_GE(g_get_monotonic_time() - started, 24 * 200 * 1000);
}
