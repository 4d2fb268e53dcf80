#include "services/udp_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "core/sockets.h"
#include "services/network_utils.h"
#include "support/main_loop.h"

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
  void SetUp() override {
    g_setenv("QEN_R_UDP_DISCOVERY_PORT", "0", TRUE);
    discovery = std::make_unique<UdpDiscovery>();
    testing::runTask(discovery->start());
    g_unsetenv("QEN_R_UDP_DISCOVERY_PORT");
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

}  // namespace
}  // namespace qen
