#include "services/lan/udp_discovery.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/document.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/sockets.h"
#include "core/text.h"
#include "services/lan/network_utils.h"

namespace qen {

namespace {

// Questions are a few bytes; anything longer is cut and cannot match.
constexpr size_t kMaxDatagram = 2048;
// Below drawing (GDK redraws at G_PRIORITY_HIGH_IDLE + 20) and input: a
// socket that never drains still leaves every frame its turn.
constexpr int kReadPriority = G_PRIORITY_DEFAULT_IDLE;

}  // namespace

UdpDiscovery::~UdpDiscovery() {
  _reading.reset();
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
  _answersPerSecond = settings::integer("udp_discovery_answers_per_s", 20, 1, 100000);
  _dropLogSeconds = settings::integer("udp_discovery_drop_log_s", 60, 1, 3600);
  _answers.emplace(static_cast<double>(_answersPerSecond), static_cast<double>(_answersPerSecond));
  _socket = sockets::bindUdp4("0.0.0.0", port);
  _port = sockets::localPort(_socket.get());
  _networkChanges = std::make_unique<NetworkChangeWatch>([this] { _announcement.reset(); });

  GSource* source = g_socket_create_source(_socket.get(), G_IO_IN, nullptr);
  g_source_set_priority(source, kReadPriority);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&_onReadable)), this,
                        nullptr);
  _reading = SourceId(g_source_attach(source, nullptr));
  g_source_unref(source);
  log::line("[UDP] listening 0.0.0.0:" + std::to_string(_port));
}

int UdpDiscovery::_onReadable(GSocket*, GIOCondition, void* self) {
  static_cast<UdpDiscovery*>(self)->_readSome();
  return G_SOURCE_CONTINUE;
}

void UdpDiscovery::_readSome() {
  const int fd = g_socket_get_fd(_socket.get());
  char buffer[kMaxDatagram];
  // A bounded share of work per wake-up; what is left waits for the next turn.
  for (int i = 0; i < readsPerWakeUp; ++i) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an error that belongs to one datagram
    }
    if (fromLength == 0 || !isQuestion(std::string(buffer, static_cast<size_t>(n)))) continue;
    if (!_answers->take(g_get_monotonic_time())) {
      _countDrop();
      continue;
    }
    _answer(reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
}

const std::string& UdpDiscovery::_answerText() {
  // Without news of changes the address is ranked for every answer.
  if (_announcement && _networkChanges->watching()) return *_announcement;
  std::string ip = NetworkUtils::rank(NetworkUtils::interfaceAddresses()).primaryIp;
  std::string answer = answerFor(ip);
  if (answer != _announcement || _networkChanges->watching()) log::line("[UDP] announcing " + ip);
  _announcement = std::move(answer);
  return *_announcement;
}

void UdpDiscovery::_answer(const sockaddr* to, unsigned length) {
  const std::string& answer = _answerText();
  // One datagram, not retried; what the kernel takes is not checked.
  ::sendto(g_socket_get_fd(_socket.get()), answer.data(), answer.size(), MSG_DONTWAIT, to, length);
}

void UdpDiscovery::_countDrop() {
  ++_dropped;
  if (_dropLog) return;
  _dropLog = SourceId(g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(_dropLogSeconds),
                                                 reinterpret_cast<GSourceFunc>(&_onDropLogDue), this, nullptr));
}

int UdpDiscovery::_onDropLogDue(void* data) {
  auto* self = static_cast<UdpDiscovery*>(data);
  self->_dropLog.release();  // this source ends by returning G_SOURCE_REMOVE
  log::line("[UDP] " + std::to_string(self->_dropped) + " discovery questions dropped in the last " +
            std::to_string(self->_dropLogSeconds) + " s (at most " + std::to_string(self->_answersPerSecond) +
            " answers a second)");
  self->_dropped = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace qen
