#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/vesk_web_socket.h"
#include "support/control_sim.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;
using State = VeskWebSocket::State;

namespace {

constexpr const char* updateBytes =
    R"({"protocol":"vesk_api_v1","action":"update","link_id":"101","value":"1","updates":[{"LinkID":"101","Value":"1"}]})";

// Short times so that losses and reconnects happen within a test.
VeskWebSocket::Options quickOptions() {
  VeskWebSocket::Options o;
  o.reconnectMs = 300;
  o.connectTimeoutMs = 1500;
  o.pingIntervalS = 1;
  o.pongTimeoutMs = 1500;
  o.closeWaitMs = 1000;
  return o;
}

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
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(_socket, any, TRUE, nullptr);
    g_socket_listen(_socket, nullptr);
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
  SilentListener listener;
  return listener.port();
}

struct Counts {
  int connected = 0;
  std::vector<Json> messages;
};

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

bool handshakesSettle() {
  return runUntil([] { return VeskWebSocket::handshakesInFlight() == 0; }, 10000);
}

class ControlLink : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(handshakesSettle()); }
  TempDir dir;
  std::string log = dir / "received.log";
};

TEST_F(ControlLink, UrlJoinsHostAndPort) {
  EXPECT_EQ(VeskWebSocket("10.0.0.5", 9100).url(), "ws://10.0.0.5:9100");
  EXPECT_EQ(VeskWebSocket("panel-host", 8800).url(), "ws://panel-host:8800");
  EXPECT_EQ(VeskWebSocket("fe80::1", 8765).url(), "ws://[fe80::1]:8765");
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
  EXPECT_EQ(counts.messages[1]["updates"], Json::array());
}

TEST_F(ControlLink, MessagesGivenDuringTheHandshakeGoOutWhenItOpens) {
  ControlSim sim({.logPath = log});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->onConnected = [&] {
    ++counts.connected;
    client->requestPageStates("project_start", {"5"});
  };
  client->connect();
  EXPECT_EQ(counts.connected, 1);  // at the start of the attempt
  ASSERT_EQ(client->state(), State::connecting);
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
  for (int i = 1; i <= 5; ++i) client->sendUpdate(std::to_string(i), "x");
  ASSERT_TRUE(opens(*client));
  client->sendUpdate("6", "x");
  ASSERT_TRUE(runUntil([&] { return readLines(log).size() == 4; }));
  auto lines = readLines(log);
  for (int i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(R"("link_id":")" + std::to_string(i + 3) + "\""), std::string::npos);
}

TEST_F(ControlLink, MessagesWhileTheLinkIsDownAreLost) {
  auto sim = std::make_unique<ControlSim>(ControlSim::Config{});
  int port = sim->port();
  Counts counts;
  auto client = makeClient(port, counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim->kill();
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }));
  client->sendUpdate("101", "0");  // nowhere to go, and not kept for later
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port, .logPath = log});
  ASSERT_TRUE(opens(*client));
  client->sendUpdate("101", "1");
  ASSERT_TRUE(runUntil([&] { return !readLines(log).empty(); }));
  EXPECT_EQ(readLines(log), std::vector<std::string>{updateBytes});
}

TEST_F(ControlLink, MalformedIncomingMessagesChangeNothing) {
  ControlSim sim({});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  bool throwOnce = true;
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
  sim.command("raw " + std::string(100, '[') + std::string(100, ']'));
  sim.command("set 5 1");
  ASSERT_TRUE(runUntil([&] { return !counts.messages.empty(); }));
  EXPECT_FALSE(throwOnce);
  ASSERT_EQ(counts.messages.size(), 1u);
  EXPECT_EQ(counts.messages[0]["updates"][0]["LinkID"], "5");
  EXPECT_EQ(client->state(), State::open);
  EXPECT_EQ(counts.connected, 1);
}

TEST_F(ControlLink, AcceptsMessagesAboveLibsoupsDefaultLimit) {
  ControlSim sim({});
  Counts counts;
  auto client = makeClient(sim.port(), counts);
  client->connect();
  ASSERT_TRUE(opens(*client));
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
  ASSERT_TRUE(runUntil([&] { return client->state() == State::waiting; }, 3000));
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port, .logPath = log});
  auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(opens(*client, 10000));
  auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  EXPECT_LE(back.count(), options.reconnectMs + 2000);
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
  EXPECT_LE(noticed.count(), 1000 * quickOptions().pingIntervalS + quickOptions().pongTimeoutMs + 1500);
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
  sim = std::make_unique<ControlSim>(ControlSim::Config{.port = port});
  EXPECT_FALSE(happensWithin([&] { return counts.connected > 1 || !counts.messages.empty(); },
                             3 * quickOptions().reconnectMs));
  EXPECT_EQ(client->state(), State::disposed);
  // connect() starts over.
  client->connect();
  EXPECT_TRUE(opens(*client));
  EXPECT_EQ(counts.connected, 2);
}

TEST_F(ControlLink, DisposeWhileWaitingStopsTheNextAttempt) {
  Counts counts;
  auto client = makeClient(closedPort(), counts);
  client->connect();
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
  Task<void> closing = client->dispose();
  client.reset();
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
    client.reset();
  };
  client->connect();
  ASSERT_TRUE(opens(*client));
  sim.command("set 5 1");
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
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(counts.connected, 1);
}

}  // namespace
