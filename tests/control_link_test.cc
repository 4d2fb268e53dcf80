/*
 * Exercises a WebSocket client against peers on loopback, then feeds the incoming message limit
 * and the upgrade checks directly with prepared bytes. The link tests share one shape: start a
 * peer, build a client whose callbacks write into a Counts object, call connect(), and run the
 * main loop until a state, a message or a line in the peer's log shows up. Negative checks run the
 * same loop for a fixed period and expect the event not to come. The limit tests need no loop:
 * they build frames by hand, cut them into pieces of several sizes and compare what comes out byte
 * for byte.
 */
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/live/incoming_message_limit.h"
#include "emulator/live/vesk_web_socket.h"
#include "emulator/live/web_socket_handshake.h"
#include "core/glib_ptr.h"
#include "support/child_output.h"
#include "support/control_sim.h"
#include "support/main_loop.h"
#include "support/memory_use.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;
using State = VeskWebSocket::State;

namespace {

// Compared with whole log lines, so member order and the absence of spaces are part of what is
// checked. It is what sendUpdate("101", "1") must put on the wire.
constexpr const char* updateBytes =
    R"({"protocol":"vesk_api_v1","action":"update","link_id":"101","value":"1","updates":[{"LinkID":"101","Value":"1"}]})";

// Short times so that losses and reconnects happen within a test.
VeskWebSocket::Options quickOptions() {
  VeskWebSocket::Options o;
  // Several tests derive their waiting periods from this value: 3 * 300 gives 900 ms, enough for a
  // surviving reconnect timer to show itself.
  o.reconnectMs = 300;
  o.connectTimeoutMs = 1500;
  // In seconds, unlike the other times here, so sums with them need a factor of 1000.
  o.pingIntervalS = 1;
  o.pongTimeoutMs = 1500;
  o.closeWaitMs = 1000;
  return o;
}

// Opens the file anew on each call, so polling it from runUntil sees what the peer has written
// since. A file that does not exist yet gives no lines rather than an error.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A loopback port that accepts TCP connections (the kernel does that for a
// listening socket) but never answers: a handshake to it hangs.
class SilentListener {
 public:
  SilentListener() {
    _socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the kernel pick a free port, which keeps parallel test runs from colliding.
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(_socket, any, TRUE, nullptr);
    g_socket_listen(_socket, nullptr);
    // The chosen port is known only after the bind, so it is read back from the socket.
    GSocketAddress* bound = g_socket_get_local_address(_socket, nullptr);
    _port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
  }
  ~SilentListener() {
    g_socket_close(_socket, nullptr);
    g_object_unref(_socket);
  }
  int port() const { return _port; }

 private:
  GSocket* _socket = nullptr;
  int _port = 0;
};

// A loopback port where nothing listens.
int closedPort() {
  // The port number is copied out before the listener's destructor closes the socket, so a later
  // connection to it is refused at once instead of hanging.
  SilentListener listener;
  return listener.port();
}

struct Counts {
  // Counts attempts, not opened links: onConnected runs inside connect(), before the handshake is
  // done, so a failed attempt raises it too.
  int connected = 0;
  std::vector<Json> messages;
};

// The callbacks hold a reference to `counts`, which therefore has to outlive the client. The tests
// declare Counts first, so it is destroyed last. A test that needs another handler replaces it
// before calling connect().
std::unique_ptr<VeskWebSocket> makeClient(int port, Counts& counts, VeskWebSocket::Options options = quickOptions()) {
  auto client = std::make_unique<VeskWebSocket>("127.0.0.1", port, options);
  client->onConnected = [&counts] { ++counts.connected; };
  client->onMessage = [&counts](const Json& m) { counts.messages.push_back(m); };
  return client;
}

bool opens(VeskWebSocket& client, int timeoutMs = 10000) {
  return runUntil([&] { return client.state() == State::open; }, timeoutMs);
}

// Runs the loop for the whole period and tells whether `event` ever held.
bool happensWithin(const std::function<bool()>& event, int periodMs) { return runUntil(event, periodMs); }

// The number is kept for the class and not per object, so this also waits for handshakes whose
// client has already been destroyed.
bool handshakesSettle() {
  return runUntil([] { return VeskWebSocket::handshakesInFlight() == 0; }, 10000);
}

class ControlLink : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, clients included. A handshake that is still
  // pending here would otherwise run on into the next test and disturb its count.
  void TearDown() override { EXPECT_TRUE(handshakesSettle()); }
  TempDir dir;
  // Has to stay below `dir`: members are initialised in the order of declaration and this one uses
  // it.
  std::string log = dir / "received.log";
};

TEST_F(ControlLink, UrlJoinsHostAndPort) {
  EXPECT_EQ(VeskWebSocket("10.0.0.5", 9100).url(), "ws://10.0.0.5:9100");
  EXPECT_EQ(VeskWebSocket("panel-host", 8800).url(), "ws://panel-host:8800");
  // An IPv6 literal gets brackets, since its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(VeskWebSocket("fe80::1", 8765).url(), "ws://[fe80::1]:8765");
  // Constructing a client starts nothing: the state stays idle until connect().
  VeskWebSocket link("10.0.0.5", 9100);
  EXPECT_EQ(link.host(), "10.0.0.5");
  EXPECT_EQ(link.port(), 9100);
  EXPECT_EQ(link.state(), State::idle);
}

TEST_F(ControlLink, UpdateReachesThePeerByteForByteAndComesBack) {
  ControlSim sim({.logPath = log});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  client->sendUpdate("101", "1");
  // The log shows the outgoing direction and the echo below the incoming one. The raw text is
  // compared here because parsing it would hide a changed member order.
  ASSERT_TRUE(runUntil([&] { return contains(readLines(log), updateBytes); }));
  ASSERT_TRUE(runUntil([&] { return !counts.messages.empty(); }));
  const Json& echo = counts.messages.front();
  EXPECT_EQ(echo["protocol"], "vesk_api_v1");
  EXPECT_EQ(echo["updates"][0]["LinkID"], "101");
  EXPECT_EQ(echo["updates"][0]["Value"], "1");
}

TEST_F(ControlLink, PageStateRequestKeepsItsFieldOrderAndGetsTheHeldValues) {
  ControlSim sim({.values = {"5=7", "9=on"}, .logPath = log});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  // The peer holds values for 5 and 9 only, so the answer leaves 6 out instead of giving it an
  // empty value.
  client->requestPageStates("p1", {"5", "6", "9"});
  client->requestPageStates("project_start", {});
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 2; }));
  EXPECT_EQ(readLines(log),
            (std::vector<std::string>{
                R"({"protocol":"vesk_api_v1","action":"request_page_states","page_id":"p1","link_ids":["5","6","9"]})",
                R"({"protocol":"vesk_api_v1","action":"request_page_states","page_id":"project_start","link_ids":[]})"}));
  ASSERT_TRUE(runUntil([&] { return counts.messages.size() == 2; }));
  EXPECT_EQ(counts.messages[0]["updates"],
            Json::parse(R"([{"LinkID":"5","Value":"7"},{"LinkID":"9","Value":"on"}])"));
  // An empty list of links is still a request and still gets an answer, one without updates.
  EXPECT_EQ(counts.messages[1]["updates"], Json::array());
}

TEST_F(ControlLink, MessagesGivenDuringTheHandshakeGoOutWhenItOpens) {
  ControlSim sim({.logPath = log});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  // Set before connect(), which calls it synchronously. The lambda refers to the local `client`,
  // already filled by then, so it can use the link while the handshake is still to come.
  client->onConnected = [&] {
    ++counts.connected;
    client->requestPageStates("project_start", {"5"});
  };
  client->connect();
  EXPECT_EQ(counts.connected, 1);  // at the start of the attempt
  ASSERT_EQ(client->state(), State::connecting);
  // Queued behind the request that onConnected made within connect(), which is why the log must
  // show the request first and this update second.
  client->sendUpdate("101", "1");
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 2; }));
  EXPECT_EQ(readLines(log),
            (std::vector<std::string>{
                R"({"protocol":"vesk_api_v1","action":"request_page_states","page_id":"project_start","link_ids":["5"]})",
                updateBytes}));
}

TEST_F(ControlLink, QueueDuringTheHandshakeKeepsTheNewestMessages) {
  ControlSim sim({.logPath = log});
  Counts counts;
  auto options = quickOptions();
  options.maxQueuedMessages = 3;
  auto client = makeClient(sim.port(), counts, options);
  client->connect();
  // Five messages for a queue of three: 1 and 2 are pushed out, 3, 4 and 5 remain. The loop does
  // not run in between, so the link cannot open halfway.
  for (int i = 1; i <= 5; ++i) client->sendUpdate(std::to_string(i), "x");
  ASSERT_TRUE(opens(*client));
  client->sendUpdate("6", "x");
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 4; }));
  auto lines = readLines(log);
  // Line i must carry link i + 3: the queued 3, 4 and 5, followed by 6, which was sent after the
  // link opened.
  for (int i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(R"("link_id":")" + std::to_string(i + 3) + "\""), std::string::npos);
}

TEST_F(ControlLink, MessagesWhileTheLinkIsDownAreLost) {
  // This first peer writes no log, so whatever the log holds at the end reached the second one.
  auto sim = std::make_unique<ControlSim>(ControlSim::Config{});
  int port = sim->port();
  Counts counts;
  auto client = makeClient(port, counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim->kill();
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }));
  client->sendUpdate("101", "0");  // nowhere to go, and not kept for later
  // Takes the same port, because the client keeps trying the address it was built with.
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port, .logPath = log});
  ASSERT_TRUE(opens(*client));
  client->sendUpdate("101", "1");
  ASSERT_TRUE(runUntil([&] { return !readLines(log).empty(); }));
  // Exact equality, not just presence: a kept "0" update would show up as an extra line.
  EXPECT_EQ(readLines(log), std::vector<std::string>{updateBytes});
}

TEST_F(ControlLink, MalformedIncomingMessagesChangeNothing) {
  ControlSim sim({});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  bool throwOnce = true;
  // The first delivery throws, so the test also covers an exception leaving the receiver: the link
  // has to survive it and go on delivering.
  client->onMessage = [&](const Json& m) {
    if (throwOnce) {
      throwOnce = false;
      throw std::runtime_error("receiver failed");
    }
    counts.messages.push_back(m);
  };
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim.command(R"(raw {"protocol":"vesk_api_v1","updates":[]})");  // the receiver throws on this one
  sim.command("raw this is not json");
  sim.command("raw [1,2,3]");
  sim.command("raw 42");
  sim.command(R"(raw "text")");
  sim.command(R"(binary {"protocol":"vesk_api_v1"})");
  // Well-formed JSON nested 100 levels deep, but an array and not an object, so it must not reach
  // the receiver either.
  sim.command("raw " + std::string(100, '[') + std::string(100, ']'));
  // Sent last as a marker. WebSocket messages keep their order, so once this one arrives all the
  // earlier ones have been dealt with, and a count of exactly one proves that none of them got
  // through.
  sim.command("set 5 1");
  ASSERT_TRUE(runUntil([&] { return !counts.messages.empty(); }));
  EXPECT_FALSE(throwOnce);
  ASSERT_EQ(counts.messages.size(), 1u);
  EXPECT_EQ(counts.messages[0]["updates"][0]["LinkID"], "5");
  EXPECT_EQ(client->state(), State::open);
  // Still the first attempt: none of the bad messages made the client drop the link and reconnect.
  EXPECT_EQ(counts.connected, 1);
}

TEST_F(ControlLink, AcceptsMessagesAboveLibsoupsDefaultLimit) {
  ControlSim sim({});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  // The padding alone is 512 KiB, four times the 128 KiB that libsoup accepts by default, yet far
  // below this client's own 16 MiB.
  std::string big = R"({"protocol":"vesk_api_v1","pad":")" + std::string(512 * 1024, 'x') + "\"}";
  sim.command("raw " + big);
  ASSERT_TRUE(runUntil([&] { return !counts.messages.empty(); }));
  EXPECT_EQ(counts.messages[0]["pad"].get_ref<const std::string&>().size(), 512u * 1024u);
  EXPECT_EQ(client->state(), State::open);
}

TEST_F(ControlLink, ComesBackAfterThePeerRestarts) {
  auto sim = std::make_unique<ControlSim>(ControlSim::Config{.logPath = log});
  int port = sim->port();
  Counts counts;
  auto options = quickOptions();
  options.reconnectMs = 1000;
  auto client = makeClient(port, counts, options);
  client->onConnected = [&] {
    ++counts.connected;
    client->requestPageStates("project_start", {});
  };
  client->connect();
  ASSERT_TRUE(opens(*client));
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 1; }));

  sim->kill();
  // The loss has to be noticed before the new peer starts. Otherwise opens() could return at once
  // on the state of the old connection.
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }, 3000));
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port, .logPath = log});
  auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(opens(*client, 10000));
  auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  // One reconnect wait plus 2000 ms for the handshake and a slow machine: 1000 + 2000 = 3000 ms.
  EXPECT_LE(back.count(), options.reconnectMs + 2000);
  // A lower bound, since attempts made while no peer was listening count as well.
  EXPECT_GE(counts.connected, 2);
  // The new attempt asked again for every value.
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 2; }));
  EXPECT_EQ(readLines(log)[1], readLines(log)[0]);
}

TEST_F(ControlLink, FrozenPeerIsDroppedAndTheLinkComesBackWhenItResumes) {
  ControlSim sim({.logPath = log});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim.freeze();
  auto frozen = std::chrono::steady_clock::now();
  // No pong within the limit: the connection is dropped without a closing handshake.
  ASSERT_TRUE(runUntil([&] { return client->state() != State::open; }, 8000));
  auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen);
  // The worst case is a freeze right after a pong: 1000 ms until the next ping, 1500 ms for its
  // missing answer and 1500 ms of margin, 4000 ms in all.
  EXPECT_LE(noticed.count(), 1000 * quickOptions().pingIntervalS + quickOptions().pongTimeoutMs + 1500);
  // Taken after the loss was noticed, so a higher count later can only come from a new attempt.
  int attemptsWhileFrozen = counts.connected;
  sim.thaw();
  ASSERT_TRUE(opens(*client, 15000));
  EXPECT_GT(counts.connected, attemptsWhileFrozen);
  client->sendUpdate("101", "1");
  ASSERT_TRUE(runUntil([&] { return contains(readLines(log), updateBytes); }));
}

TEST_F(ControlLink, HangingHandshakeCountsAsAFailedAttempt) {
  SilentListener silent;
  Counts counts;
  auto options = quickOptions();
  options.connectTimeoutMs = 300;
  auto client = makeClient(silent.port(), counts, options);
  client->connect();
  EXPECT_EQ(client->state(), State::connecting);
  // The count reaches 3 only if two attempts were given up and retried. With 300 ms for each
  // attempt and 300 ms between them, the third starts after about 1200 ms.
  ASSERT_TRUE(runUntil([&] { return counts.connected >= 3; }, 5000));
  EXPECT_NE(client->state(), State::open);
}

TEST_F(ControlLink, AfterDisposeNothingRunsAndNothingReconnects) {
  auto sim = std::make_unique<ControlSim>(ControlSim::Config{});
  int port = sim->port();
  Counts counts;
  auto client = makeClient(port, counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  runTask(client->dispose(), 5000);
  EXPECT_EQ(client->state(), State::disposed);
  sim->command("set 5 1");
  sim->kill();
  // A peer is back on the old port, so a reconnect that survived dispose() would find someone to
  // talk to, and `connected` would pass 1.
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port});
  EXPECT_FALSE(happensWithin([&] { return counts.connected > 1 || !counts.messages.empty(); },
                             3 * quickOptions().reconnectMs));
  EXPECT_EQ(client->state(), State::disposed);
  // connect() starts over.
  client->connect();
  EXPECT_TRUE(opens(*client));
  // The attempt from the beginning plus this one. Any attempt made in between would raise the
  // number further.
  EXPECT_EQ(counts.connected, 2);
}

TEST_F(ControlLink, DisposeWhileWaitingStopsTheNextAttempt) {
  Counts counts;
  auto client = makeClient(closedPort(), counts);
  client->connect();
  // In this state only the timer for the next attempt is pending, and that is what dispose() has
  // to cancel.
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }));
  runTask(client->dispose(), 1000);
  EXPECT_FALSE(happensWithin([&] { return counts.connected > 1; }, 3 * quickOptions().reconnectMs));
}

TEST_F(ControlLink, DisposeThenDestroyAtOnceStillClosesTheConnection) {
  ControlSim sim({});
  Counts counts;
  auto options = quickOptions();
  options.closeWaitMs = 60000;  // completing sooner shows that the peer answered the close
  auto client = makeClient(sim.port(), counts, options);
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim.command("set 5 1");  // arrives after dispose: handed to nobody
  // The task is taken before the client is destroyed and run only afterwards, so the closing
  // handshake must not depend on the client object being alive.
  Task<void> closing = client->dispose();
  client.reset();
  // Ends within 5 s only if the peer's close arrives. Falling back on closeWaitMs would take 60 s
  // and fail here.
  runTask(std::move(closing), 5000);
  EXPECT_TRUE(counts.messages.empty());
}

TEST_F(ControlLink, DestroyedDuringTheHandshakeWithMessagesQueued) {
  SilentListener silent;
  Counts counts;
  auto client = makeClient(silent.port(), counts);
  client->connect();
  for (int i = 0; i < 10; ++i) client->sendUpdate(std::to_string(i), "1");
  happensWithin([] { return false; }, 100);  // let the request reach the listener
  ASSERT_EQ(client->state(), State::connecting);
  client.reset();
  EXPECT_TRUE(handshakesSettle());
  // 1500 + 300 = 1800 ms: past the moment when the abandoned handshake would time out and a retry
  // would become due.
  EXPECT_FALSE(happensWithin([&] { return counts.connected > 1; }, quickOptions().connectTimeoutMs + 300));
}

TEST_F(ControlLink, DestroyedWhileWaitingToReconnect) {
  Counts counts;
  auto client = makeClient(closedPort(), counts);
  client->connect();
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }));
  client.reset();
  // The reconnect timer would fire within this period if it had survived.
  EXPECT_FALSE(happensWithin([&] { return counts.connected > 1; }, 3 * quickOptions().reconnectMs));
}

TEST_F(ControlLink, DestroyedFromInsideItsOwnMessageHandler) {
  ControlSim sim({});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->onMessage = [&](const Json& m) {
    counts.messages.push_back(m);
    // Must stay the last statement. The lambda is stored in the client it destroys, so its
    // captures may be gone once reset() returns.
    client.reset();
  };
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim.command("set 5 1");
  // May already be on its way when the first message destroys the client; it must not be
  // delivered.
  sim.command("set 6 1");
  ASSERT_TRUE(runUntil([&] { return client == nullptr; }));
  EXPECT_FALSE(happensWithin([&] { return counts.messages.size() > 1; }, 500));
  EXPECT_EQ(counts.messages.size(), 1u);
}

TEST_F(ControlLink, DestroyedFromInsideItsConnectionAttemptHandler) {
  Counts counts;
  auto client = makeClient(closedPort(), counts);
  client->onConnected = [&] {
    ++counts.connected;
    client.reset();
  };
  client->connect();
  // Checked without running the loop: the handler ran inside connect(), so the object was
  // destroyed while its own member function was still on the stack, and connect() must not touch
  // it afterwards.
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(counts.connected, 1);
}


// ---------------------------------------------------------------- bounded and sliced reading


// tests/support/ws_test_peer.py, with its output read while the loop runs.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> args) {
    std::vector<std::string> all{"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/tests/support/ws_test_peer.py"};
    all.insert(all.end(), args.begin(), args.end());
    _tool = spawnTool(std::move(all), "ws_test_peer", false);
    // Waits up to 15 s for the first line, which carries the port. Reading here may block, since
    // the descriptor becomes non-blocking only further down.
    std::string line = readChildLine(_tool.stdoutFd, 15000);
    if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("ws_test_peer did not start: " + line);
    // "listening on " has 13 characters, so "listening on 41234" leaves "41234".
    _port = std::stoi(line.substr(13));
    g_unix_set_fd_nonblocking(_tool.stdoutFd, TRUE, nullptr);
  }
  ~ScriptedPeer() { killTool(_tool); }
  int port() const { return _port; }
  // The lines printed so far, without blocking.
  const std::vector<std::string>& lines() {
    char c = 0;
    while (::read(_tool.stdoutFd, &c, 1) == 1) {
      if (c != '\n') {
        _partial += c;
        continue;
      }
      _lines.push_back(std::move(_partial));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // line is collected.
      _partial.clear();
    }
    return _lines;
  }

 private:
  SpawnedTool _tool;
  int _port = 0;
  std::string _partial;
  std::vector<std::string> _lines;
};


TEST_F(ControlLink, AMessageInFragmentsPastTheLimitClosesTheLinkWith1009) {
  // 40 continuations of 1 MiB: 40 MiB in one message, against a 4 MiB limit.
  EXPECT_EQ(VeskWebSocket::Options().maxIncomingBytes, 16u << 20);
  ScriptedPeer peer({"fragments", "40", std::to_string(1 << 20)});
  Counts counts;
  auto options = quickOptions();
  options.reconnectMs = 60000;  // one attempt
  options.maxIncomingBytes = 4u << 20;
  const size_t before = memoryInUse();
  // Starts at `before` and only grows, so the unsigned subtraction at the end cannot wrap.
  size_t most = before;
  auto client = makeClient(peer.port(), counts, options);
  client->connect();
  ASSERT_TRUE(runUntil(
      [&] {
        // Sampled on each poll, because memory taken for the message may be released again before
        // the close is reported.
        most = std::max(most, memoryInUse());
        return !peer.lines().empty();
      },
      20000));
  // The peer prints the close it received. 1009 is the protocol's code for a message that is too
  // big.
  EXPECT_EQ(peer.lines()[0], "closed 1009 message too big");
  EXPECT_TRUE(counts.messages.empty());
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }, 10000));
  // What was collected stayed within the limit (and a margin for the rest of the process).
  EXPECT_LT(most - before, size_t{16} << 20) << "grew by " << (most - before) << " bytes";
}

TEST_F(ControlLink, AMessageInFragmentsWithinTheLimitArrivesWhole) {
  ScriptedPeer peer({"fragments", "12", std::to_string(1 << 20)});
  Counts counts;
  auto client = makeClient(peer.port(), counts);
  client->connect();
  ASSERT_TRUE(runUntil([&] { return !counts.messages.empty(); }, 20000));
  // 12 fragments of 1 MiB make 12 MiB, below the default limit of 16 MiB that quickOptions()
  // leaves in place.
  EXPECT_EQ(counts.messages[0]["pad"].get_ref<const std::string&>().size(), 12u << 20);
  EXPECT_EQ(client->state(), State::open);
}

TEST_F(ControlLink, AFloodLeavesDrawingItsTurnAndEveryValueArrives) {
  constexpr int kValues = 20000;
  ScriptedPeer peer({"flood", std::to_string(kValues)});
  Counts counts;
  auto client = makeClient(peer.port(), counts);
  int arrived = 0;
  std::string last;
  client->onMessage = [&](const Json& m) {
    ++arrived;
    last = m["updates"][0]["Value"].get<std::string>();
    // Applying a value takes a while: the peer writes faster than this reads.
    const gint64 until = g_get_monotonic_time() + 100;
    // Spins for 100 microseconds. Over 20000 values that is at least 2 s of work, in which a 16 ms
    // timer could fire some 125 times, so the 10 turns asked for below are a loose bound.
    while (g_get_monotonic_time() < until) {
    }
  };
  // A frame's turn: a timer at the priority of drawing, counted while
  // values are still on their way.
  int turnsDuringFlood = 0;
  // The GLib callback is a plain function and cannot capture, so the counters travel through this
  // struct. It is declared before `frames` and thus outlives it.
  struct Tick {
    int* turns;
    int* arrived;
  } tick{&turnsDuringFlood, &arrived};
  // In GLib a higher number means a later turn. This one is 120, behind the default of 0, so a
  // reader that stayed ready at default priority without a pause would starve it.
  SourceId frames(g_timeout_add_full(
      G_PRIORITY_HIGH_IDLE + 20, 16,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        // Ticks before the first value and after the last are left out, since the loop is idle
        // then and they would prove nothing.
        if (*t->arrived > 0 && *t->arrived < kValues) ++*t->turns;
        return G_SOURCE_CONTINUE;
      },
      &tick, nullptr));
  client->connect();
  ASSERT_TRUE(runUntil([&] { return arrived == kValues; }, 60000));
  // Values are numbered from 0, so the last must be 19999. Together with the count this shows that
  // the end of the flood was not cut off.
  EXPECT_EQ(last, std::to_string(kValues - 1));
  std::printf("frame turns while %d values arrived: %d\n", kValues, turnsDuringFlood);
  EXPECT_GE(turnsDuringFlood, 10) << "frames got no turn while values arrived";
  EXPECT_EQ(client->state(), State::open);
}

}  // namespace

// ---------------------------------------------------------------- the message limit, frame by frame

namespace {

using Bytes = std::vector<uint8_t>;

// A server frame (unmasked unless asked) of `length` payload bytes 'a'.
Bytes frame(uint8_t opcode, bool fin, uint64_t length, bool masked = false) {
  // The top bit marks the last fragment and the low four bits hold the opcode: a final text frame
  // starts with 0x81, an unfinished one with 0x01.
  Bytes out{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
  uint8_t mask = masked ? 0x80 : 0;
  // The length takes the shortest of three forms. 100 fits into the second byte; 300 becomes 126,
  // 0x01, 0x2c; from 65536 on it is 127 followed by eight bytes, highest first.
  if (length < 126) {
    out.push_back(static_cast<uint8_t>(mask | length));
  } else if (length < 65536) {
    out.insert(out.end(), {static_cast<uint8_t>(mask | 126), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length)});
  } else {
    out.push_back(static_cast<uint8_t>(mask | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  // Only the presence of the four key bytes matters here. The payload stays plain 'a', as these
  // tests compare frames and count lengths without reading content.
  if (masked) out.insert(out.end(), {1, 2, 3, 4});
  out.insert(out.end(), length, 'a');
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the limit passes on when the bytes come in pieces of `piece`.
Bytes filtered(IncomingMessageLimit& limit, const Bytes& in, size_t piece) {
  Bytes out;
  for (size_t at = 0; at < in.size(); at += piece) {
    size_t n = std::min(piece, in.size() - at);
    // One call can give out more than it takes in. A header cut across pieces can be passed or
    // dropped only once its length is known, so its first bytes are held back and come out with a
    // later piece; the buffer leaves room for them.
    Bytes buffer(n + IncomingMessageLimit::maxHeaderBytes);
    size_t kept = limit.filter(in.data() + at, n, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  return out;
}

struct LimitCase {
  const char* name;
  Bytes in;
  Bytes expected;
  bool tripped;
};

// Opcodes of the WebSocket protocol; `more` is a continuation frame, which belongs to the message
// begun by the last text or binary frame.
const uint8_t text = 0x1, more = 0x0, binary = 0x2, ping = 0x9, close = 0x8;

std::vector<LimitCase> limitCases() {
  // The limit in every case: 300 bytes.
  Bytes whole = frame(text, true, 300);
  Bytes threeParts = join({frame(text, false, 100), frame(more, false, 100), frame(more, true, 100)});
  // 200 + 100 reaches the limit exactly, then 70000 - 69800 = 200 bytes start a new message.
  // Without a restart of the count the sum would be 500 and the second message would be dropped.
  Bytes twoMessages = join({frame(text, false, 200, true), frame(more, true, 100, true), frame(binary, true, 70000 - 69800)});
  // The data adds up to 300. Counting the ping's 100 bytes as well would give 400 and trip the
  // limit.
  Bytes pingBetween = join({frame(text, false, 200), frame(ping, true, 100), frame(more, true, 100)});
  // 200 + 101 = 301, one byte too many. The second fragment disappears with its header, while the
  // first has already been passed on and stays.
  Bytes over = join({frame(text, false, 200), frame(more, false, 101)});
  // After the limit has tripped even a new message of 10 bytes is dropped, so tripping is final
  // for the data. Ping and close still pass, which the closing handshake needs.
  Bytes afterOver = join({frame(more, false, 50), frame(ping, true, 4), frame(text, true, 10), frame(close, true, 2)});
  Bytes bigFrame = frame(binary, true, 1000);
  return {
      {"one frame at the limit", whole, whole, false},
      {"three fragments at the limit", threeParts, threeParts, false},
      {"each message counts on its own, masked or not", twoMessages, twoMessages, false},
      {"control frames between fragments do not count", pingBetween, pingBetween, false},
      {"the fragment past the limit and every data frame after it are dropped, control frames pass",
       join({over, afterOver}), join({frame(text, false, 200), frame(ping, true, 4), frame(close, true, 2)}), true},
      {"a single frame past the limit (16-bit length) is dropped whole", join({bigFrame, frame(close, true, 0)}),
       frame(close, true, 0), true},
      {"a 64-bit length past the limit", join({frame(text, true, 1u << 20), frame(close, true, 0)}),
       frame(close, true, 0), true},
  };
}

}  // namespace

class MessageLimitTest : public ::testing::TestWithParam<size_t> {};

TEST_P(MessageLimitTest, PassesWholeMessagesAndDropsWhatGoesPast) {
  for (const LimitCase& c : limitCases()) {
    // A new object for each case, because a tripped limit stays tripped and would spoil the cases
    // after it.
    IncomingMessageLimit limit(300);
    EXPECT_EQ(filtered(limit, c.in, GetParam()), c.expected) << c.name;
    EXPECT_EQ(limit.tripped(), c.tripped) << c.name;
  }
}

// The same, whether bytes come one at a time, a few at a time or all at once.
INSTANTIATE_TEST_SUITE_P(Pieces, MessageLimitTest, ::testing::Values(1, 3, 13, 1024, 1u << 22));

TEST(MessageLimit, AHugeDeclaredLengthDoesNotWrapTheCount) {
  IncomingMessageLimit limit(300);
  // An unfinished continuation that declares 2^64 - 16 bytes. Added to the 100 already counted, a
  // 64-bit sum would wrap to 84 and look as if it were below 300, so the comparison has to avoid
  // that addition.
  Bytes header{more, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0};
  Bytes in = join({frame(text, false, 100), header});
  EXPECT_EQ(filtered(limit, in, 64), frame(text, false, 100));
  EXPECT_TRUE(limit.tripped());
}

// ---------------------------------------------------------------- the handshake's checks

TEST(WebSocketHandshakeTest, AcceptKeyIsTheOneOfTheProtocolsExample) {
  // Both strings are the sample pair of RFC 6455, so the expected value does not come from the
  // code under test.
  EXPECT_EQ(WebSocketHandshake::acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshakeTest, ResponsesThatDoNotUpgradeAreRefused) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  struct Case {
    std::string response;
    bool accepted;
  };
  // Each refused response differs from the good one in a single respect: status 200, a wrong
  // accept key, no Upgrade header. The last is not HTTP at all.
  const Case cases[] = {
      {good, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong=\r\n\r\n",
       false},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       false},
      {"not http at all\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(WebSocketHandshake::responseAccepts(c.response, key, problem), c.accepted) << c.response << problem;
  }
  // The result is the offset just past the blank line. What follows it already belongs to the
  // first frame and must not be taken for header text.
  EXPECT_EQ(WebSocketHandshake::headerEnd(good + "\x81\x00"), good.size());
  // No blank line has come yet, so the header is incomplete and there is no end to report.
  EXPECT_EQ(WebSocketHandshake::headerEnd("HTTP/1.1 101\r\n"), std::string::npos);
}
