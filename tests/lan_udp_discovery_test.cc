#include "services/lan/udp_discovery.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "core/sockets.h"
#include "core/text.h"
#include "services/lan/network_utils.h"
#include "services/lan/token_bucket.h"
#include "support/child_process.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

// A peer on loopback with its own ephemeral port.
class UdpPeer {
 public:
  UdpPeer() : _socket(sockets::bindUdp4("127.0.0.1", 0)) {}
  int port() const { return sockets::localPort(_socket.get()); }
  void send(int port, const std::string& datagram) {
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> to(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
    g_socket_send_to(_socket.get(), to.get(), datagram.data(), datagram.size(), nullptr, nullptr);
  }
  // Everything received so far.
  std::vector<std::string> received() {
    char buffer[2048];
    while (true) {
      gssize n = g_socket_receive(_socket.get(), buffer, sizeof buffer, nullptr, nullptr);
      if (n < 0) break;
      _received.emplace_back(buffer, static_cast<size_t>(n));
    }
    return _received;
  }

 private:
  GObjectPtr<GSocket> _socket;
  std::vector<std::string> _received;
};

class UdpDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A responder of its own on a free port, with `settings` in force while it starts.
  void start(std::vector<std::pair<std::string, std::string>> settings = {}) {
    discovery.reset();
    testing::ScopedEnv env("QEN_R_UDP_DISCOVERY_PORT", "0");
    for (const auto& [name, value] : settings) env.set(name, value);
    discovery = std::make_unique<UdpDiscovery>();
    testing::runTask(discovery->start());
    ASSERT_GT(discovery->port(), 0);
  }
  std::unique_ptr<UdpDiscovery> discovery;
};

struct DatagramCase {
  const char* name;
  std::string datagram;
  bool answered;
};

class UdpQuestions : public UdpDiscoveryTest, public ::testing::WithParamInterface<DatagramCase> {};

// Only the exact question (white space around it allowed) is answered, at the
// sender's own port, with the address the ranking chooses.
TEST_P(UdpQuestions, OnlyTheExactQuestionIsAnswered) {
  UdpPeer asking, control;
  asking.send(discovery->port(), GetParam().datagram);
  // A question from a second peer, sent afterwards: once it is answered, the
  // first datagram has been handled as well.
  control.send(discovery->port(), UdpDiscovery::question);
  ASSERT_TRUE(testing::runUntil([&] { return !control.received().empty(); }));
  auto got = asking.received();
  if (!GetParam().answered) {
    EXPECT_TRUE(got.empty()) << got.front();
    return;
  }
  ASSERT_TRUE(testing::runUntil([&] { return !asking.received().empty(); }));
  std::string expectedIp = testing::runTask(NetworkUtils::primaryIpv4());
  std::string answer = asking.received().front();
  EXPECT_EQ(answer, "{\"ip_address\":\"" + expectedIp + "\"}");
  EXPECT_EQ(nlohmann::json::parse(answer)["ip_address"], expectedIp);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpQuestions,
    ::testing::Values(DatagramCase{"Exact", "WHO ARE YOU QEN-R", true},
                      DatagramCase{"WithCrLf", "WHO ARE YOU QEN-R\r\n", true},
                      DatagramCase{"WithBlanks", "  \tWHO ARE YOU QEN-R  ", true},
                      DatagramCase{"LowerCase", "who are you qen-r", false},
                      DatagramCase{"MalformedUtf8", std::string("WHO ARE YOU QEN-R\xff\xfe", 19), false},
                      DatagramCase{"Shorter", "WHO ARE YOU", false},
                      DatagramCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer is a compact JSON object with one member.
TEST(UdpDiscoveryAnswer, IsCompactJson) {
  EXPECT_EQ(UdpDiscovery::answerFor("192.168.1.20"), "{\"ip_address\":\"192.168.1.20\"}");
}

// ---------------------------------------------------------------- the answer rate

struct BucketCase {
  const char* name;
  double rate;
  double burst;
  std::vector<std::int64_t> atUs;  // one take per entry
  std::vector<bool> passed;
};

class TokenBuckets : public ::testing::TestWithParam<BucketCase> {};

TEST_P(TokenBuckets, PassAtMostTheRateAfterABurst) {
  TokenBucket bucket(GetParam().rate, GetParam().burst);
  std::vector<bool> passed;
  for (auto at : GetParam().atUs) passed.push_back(bucket.take(at));
  EXPECT_EQ(passed, GetParam().passed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenBuckets,
    ::testing::Values(BucketCase{"BurstThenNothing", 2, 2, {0, 0, 0}, {true, true, false}},
                      BucketCase{"RefillsWithTime", 2, 2, {0, 0, 0, 500000, 500001}, {true, true, false, true, false}},
                      BucketCase{"NeverMoreThanTheBurst", 10, 2, {0, 0, 10000000, 10000000, 10000000},
                                 {true, true, true, true, false}},
                      BucketCase{"ClockGoingBackRefillsNothing", 1, 1, {5000000, 4000000, 4500000},
                                 {true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The count in the responder's drop report lines.
std::vector<long long> dropReports(const std::string& log) {
  std::vector<long long> counts;
  static const std::regex line(R"(\[UDP\] (\d+) discovery questions dropped)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    counts.push_back(std::stoll((*it)[1]));
  return counts;
}

// A burst of questions from one sender: as many are answered as the rate
// allows, the rest are dropped and reported in one line; the responder then
// answers again once the rate allows.
TEST_F(UdpDiscoveryTest, AFloodIsAnsweredAtTheBoundedRateAndReportedOnce) {
  constexpr int kRate = 10;
  constexpr int kQuestions = 100;  // fits the socket's receive buffer
  start({{"QEN_R_UDP_DISCOVERY_ANSWERS_PER_S", std::to_string(kRate)}, {"QEN_R_UDP_DISCOVERY_DROP_LOG_S", "1"}});
  testing::StderrLog log;
  UdpPeer flood;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kQuestions; ++i) flood.send(discovery->port(), UdpDiscovery::question);
  ASSERT_TRUE(testing::runUntil([&] { return !dropReports(log.text()).empty(); })) << log.text();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto reports = dropReports(log.text());
  ASSERT_EQ(reports.size(), 1u) << log.text();
  const long long answered = static_cast<long long>(flood.received().size());
  EXPECT_GE(answered, kRate) << "a full bucket answers its burst";
  EXPECT_LE(answered, kRate + static_cast<long long>(kRate * seconds) + 1);
  EXPECT_EQ(answered + reports.front(), kQuestions) << "every question is answered or counted";
  // The flood is over: nothing more to report.
  EXPECT_FALSE(testing::runUntil([&] { return dropReports(log.text()).size() > 1; }, 2500)) << log.text();
  // Answers keep coming at the rate.
  UdpPeer editor;
  editor.send(discovery->port(), UdpDiscovery::question);
  EXPECT_TRUE(testing::runUntil([&] { return !editor.received().empty(); }));
}

// The device's address is ranked once and kept: many questions, one ranking
// (each ranking announces the address it chose).
TEST_F(UdpDiscoveryTest, TheAddressIsRankedOnceForManyQuestions) {
  start({{"QEN_R_UDP_DISCOVERY_ANSWERS_PER_S", "1000"}});
  testing::StderrLog log;
  UdpPeer asking;
  for (int i = 0; i < 50; ++i) asking.send(discovery->port(), UdpDiscovery::question);
  ASSERT_TRUE(testing::runUntil([&] { return asking.received().size() == 50; })) << log.text();
  std::string expectedIp = testing::runTask(NetworkUtils::primaryIpv4());
  for (const auto& answer : asking.received()) EXPECT_EQ(answer, UdpDiscovery::answerFor(expectedIp));
  EXPECT_EQ(log.count("[UDP] announcing " + expectedIp), 1u) << log.text();
}

// Sends questions as fast as it can from its own thread, for at most a few
// seconds, and counts the answers that come back.
class FloodThread {
 public:
  explicit FloodThread(int port) {
    _socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    _thread = std::thread([this, to] {
      const std::string question = UdpDiscovery::question;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      char answer[256];
      while (!_stop && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 64; ++i)
          ::sendto(_socket, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        while (::recv(_socket, answer, sizeof answer, 0) > 0) ++_answers;
      }
      _running = false;
    });
  }
  ~FloodThread() {
    stop();
    ::close(_socket);
  }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  bool running() const { return _running; }
  int answers() const { return _answers; }

 private:
  int _socket = -1;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _running{true};
  std::atomic<int> _answers{0};
  std::thread _thread;
};

// While a flood is being received, the main loop still turns: a timer fires,
// and so does one at the priority of drawing, which a socket that never
// drains would hold up if it were read first.
TEST_F(UdpDiscoveryTest, TheMainLoopKeepsItsTurnsDuringAFlood) {
  start({{"QEN_R_UDP_DISCOVERY_ANSWERS_PER_S", "50"}});
  testing::StderrLog log;  // the drop reports stay out of the test's output
  int ticks = 0;
  int drawTicks = 0;
  auto count = [](gpointer counter) -> gboolean {
    ++*static_cast<int*>(counter);
    return G_SOURCE_CONTINUE;
  };
  SourceId timer(g_timeout_add_full(G_PRIORITY_DEFAULT, 20, count, &ticks, nullptr));
  SourceId drawing(g_timeout_add_full(G_PRIORITY_HIGH_IDLE + 20, 20, count, &drawTicks, nullptr));
  FloodThread flood(discovery->port());
  bool turnedDuringFlood = testing::runUntil([&] {
    return flood.running() && flood.answers() > 0 && ticks >= 5 && drawTicks >= 5;
  });
  bool stillFlooding = flood.running();
  flood.stop();
  EXPECT_TRUE(turnedDuringFlood && stillFlooding)
      << "ticks " << ticks << ", drawing ticks " << drawTicks << ", answers " << flood.answers()
      << (stillFlooding ? "" : ", the flood had ended");
}

// ---------------------------------------------------------------- network changes

constexpr const char* kInNamespace = "QEN_TEST_IN_NETWORK_NAMESPACE";

// The body of the test below, run in a network namespace of its own; does
// nothing on its own.
TEST(UdpDiscoveryInNamespace, AnswerFollowsANewAddress) {
  if (!g_getenv(kInNamespace)) GTEST_SKIP() << "run by UdpDiscoveryNetworkChange.AnswerFollowsANewAddress";
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto result = testing::runProcess(args);
    ASSERT_EQ(result.status, 0) << result.err;
  };
  ip({"link", "set", "lo", "up"});
  testing::ScopedEnv env("QEN_R_UDP_DISCOVERY_PORT", "0");
  UdpDiscovery discovery;
  testing::runTask(discovery.start());
  auto ask = [&] {
    UdpPeer peer;
    peer.send(discovery.port(), UdpDiscovery::question);
    testing::runUntil([&] { return !peer.received().empty(); });
    return peer.received().empty() ? std::string() : peer.received().front();
  };
  EXPECT_EQ(ask(), UdpDiscovery::answerFor("127.0.0.1"));
  EXPECT_EQ(ask(), UdpDiscovery::answerFor("127.0.0.1"));
  // A wired interface comes up with a LAN address.
  ip({"link", "add", "eth7", "type", "veth", "peer", "name", "eth7p"});
  ip({"addr", "add", "192.168.77.5/24", "dev", "eth7"});
  ip({"link", "set", "eth7", "up"});
  EXPECT_EQ(ask(), UdpDiscovery::answerFor("192.168.77.5"));
  // And goes away again.
  ip({"link", "del", "eth7"});
  EXPECT_EQ(ask(), UdpDiscovery::answerFor("127.0.0.1"));
}

// The kept address follows the network: a new address on a new interface is
// announced at the next question, and so is its removal.
TEST(UdpDiscoveryNetworkChange, AnswerFollowsANewAddress) {
  std::string self = takeString(g_file_read_link("/proc/self/exe", nullptr));
  auto probe = testing::runProcess({"unshare", "--net", "true"});
  if (probe.status != 0) GTEST_SKIP() << "no network namespace here: " << probe.err;
  // The child runs its one test whichever shard of the tests this process runs.
  auto result = testing::runProcess({"unshare", "--net", "env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                     std::string(kInNamespace) + "=1", self,
                                     "--gtest_filter=UdpDiscoveryInNamespace.AnswerFollowsANewAddress"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(text::contains(result.out, "[  PASSED  ] 1 test")) << result.out << result.err;
}

}  // namespace
}  // namespace qen
