#include "services/udp_discovery.h"

#include "core/document.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/socket_wait.h"
#include "core/sockets.h"
#include "core/text.h"
#include "services/network_utils.h"

namespace qen {

namespace {

// Questions are a few bytes; anything longer is cut and cannot match.
constexpr size_t kMaxDatagram = 2048;
// Datagrams read per wake-up before the loop turns again.
constexpr int kBatch = 64;
// Answers being prepared at once; a flood beyond this is dropped.
constexpr size_t kMaxPendingAnswers = 64;

}  // namespace

UdpDiscovery::~UdpDiscovery() {
  _tasks.cancelAll();
  if (_socket) g_socket_close(_socket.get(), nullptr);
}

bool UdpDiscovery::isQuestion(const std::string& datagram) {
  // Malformed UTF-8 is replaced, not refused: it simply does not match.
  gchar* valid = g_utf8_make_valid(datagram.data(), static_cast<gssize>(datagram.size()));
  std::string decoded = takeString(valid);
  return text::trim(decoded) == question;
}

std::string UdpDiscovery::answerFor(const std::string& ipAddress) {
  Json answer = Json::object();
  doc::set(answer, "ip_address", ipAddress);
  return answer.dump();
}

Task<void> UdpDiscovery::start() {
  if (_socket) co_return;
  int port = static_cast<int>(settings::integer("udp_discovery_port", defaultPort, 0, 65535));
  _socket = sockets::bindUdp4("0.0.0.0", port);
  _port = sockets::localPort(_socket.get());
  log::line("[UDP] listening 0.0.0.0:" + std::to_string(_port));
  _tasks.spawn(_receive(), "[UDP] receiving failed: ");
}

Task<void> UdpDiscovery::_receive() {
  char buffer[kMaxDatagram];
  while (true) {
    co_await socketReady(_socket.get(), G_IO_IN);
    for (int i = 0; i < kBatch; ++i) {
      GSocketAddress* from = nullptr;
      GError* error = nullptr;
      gssize n = g_socket_receive_from(_socket.get(), &from, buffer, sizeof buffer, nullptr, &error);
      GObjectPtr<GSocketAddress> sender(from);
      if (n < 0) {
        g_error_free(error);
        break;
      }
      if (!isQuestion(std::string(buffer, static_cast<size_t>(n))) || !sender) continue;
      if (_tasks.activeCount() >= kMaxPendingAnswers) continue;
      _tasks.spawn(_answer(std::move(sender)), "[UDP] answer failed: ");
    }
  }
}

Task<void> UdpDiscovery::_answer(GObjectPtr<GSocketAddress> sender) {
  // A fresh ranking for every question: the answer follows network changes.
  auto ranking = NetworkUtils::primaryIpv4();
  std::string ip = co_await std::move(ranking);
  std::string answer = answerFor(ip);
  // One datagram, not retried; what the kernel takes is not checked.
  g_socket_send_to(_socket.get(), sender.get(), answer.data(), answer.size(), nullptr, nullptr);
}

}  // namespace qen
