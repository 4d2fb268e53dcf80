#pragma once

#include <gio/gio.h>

#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"

namespace qen {

// Answers an editor's discovery question, broadcast or sent to the device,
// with the address under which the player wants to be reached:
// "WHO ARE YOU QEN-R" in, {"ip_address":"192.168.1.20"} back to the sender.
class UdpDiscovery {
 public:
  static constexpr const char* question = "WHO ARE YOU QEN-R";
  static constexpr int defaultPort = 7888;

  UdpDiscovery() = default;
  UdpDiscovery(const UdpDiscovery&) = delete;
  UdpDiscovery& operator=(const UdpDiscovery&) = delete;
  ~UdpDiscovery();

  // Binds 0.0.0.0 on the port of the setting "udp_discovery_port" (7888) and
  // starts answering. A bind failure reaches the caller.
  Task<void> start();
  int port() const { return _port; }

  // The answer to a datagram, or none when it is not the question.
  static bool isQuestion(const std::string& datagram);
  static std::string answerFor(const std::string& ipAddress);

 private:
  Task<void> _receive();
  Task<void> _answer(GObjectPtr<GSocketAddress> sender);

  GObjectPtr<GSocket> _socket;
  int _port = 0;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
