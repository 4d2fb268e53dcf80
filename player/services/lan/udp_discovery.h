#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/lan/network_change_watch.h"
#include "services/lan/token_bucket.h"

struct sockaddr;

namespace qen {

// Answers an editor's discovery question, broadcast or sent to the device,
// with the address under which the player wants to be reached:
// "WHO ARE YOU QEN-R" in, {"ip_address":"192.168.1.20"} back to the sender.
//
// Anyone can send questions, with any sender address: answers are limited to
// a rate (the rest is dropped and counted in one log line a minute), the
// address is ranked once and kept until the network changes, and each
// wake-up reads a bounded number of datagrams at a priority below drawing,
// so that a flood never holds up the screen.
class UdpDiscovery {
 public:
  static constexpr const char* question = "WHO ARE YOU QEN-R";
  static constexpr int defaultPort = 7888;
  // Datagrams read per wake-up of the main loop.
  static constexpr int readsPerWakeUp = 32;

  UdpDiscovery() = default;
  UdpDiscovery(const UdpDiscovery&) = delete;
  UdpDiscovery& operator=(const UdpDiscovery&) = delete;
  ~UdpDiscovery();

  // Binds 0.0.0.0 on the port of the setting "udp_discovery_port" (7888) and
  // starts answering, at most "udp_discovery_answers_per_s" (20) questions a
  // second; dropped ones are logged every "udp_discovery_drop_log_s" (60)
  // seconds. A bind failure reaches the caller.
  Task<void> start();
  int port() const { return _port; }

  // Whether a datagram is the question (white space around it allowed).
  static bool isQuestion(const std::string& datagram);
  static std::string answerFor(const std::string& ipAddress);

 private:
  static int _onReadable(GSocket* socket, GIOCondition condition, void* self);
  static int _onDropLogDue(void* self);
  void _readSome();
  void _answer(const sockaddr* to, unsigned length);
  const std::string& _answerText();
  void _countDrop();

  GObjectPtr<GSocket> _socket;
  int _port = 0;
  std::optional<TokenBucket> _answers;
  long long _answersPerSecond = 0;
  long long _dropLogSeconds = 60;
  unsigned long long _dropped = 0;
  // The encoded answer, kept until the network changes.
  std::optional<std::string> _announcement;
  std::unique_ptr<NetworkChangeWatch> _networkChanges;
  SourceId _dropLog;
  SourceId _reading;  // last: removed first
};

}  // namespace qen
