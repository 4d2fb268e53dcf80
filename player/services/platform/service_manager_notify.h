#pragma once

#include <chrono>
#include <string>

#include "core/glib_ptr.h"
#include "core/paths.h"

namespace qen {

// Tells the service manager that started the player (systemd, Type=notify)
// how it is doing, over the datagram socket named by NOTIFY_SOCKET: "READY=1"
// once the first screen is up, and "WATCHDOG=1" from a main-loop timer at half
// the interval given in WATCHDOG_USEC, so that a hung main loop gets the
// player restarted. Speaks the manager's plain datagram protocol itself: no
// library is needed. Without NOTIFY_SOCKET every call does nothing.
// Main thread.
class ServiceManagerNotify {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as they are now.
  ServiceManagerNotify();
  ServiceManagerNotify(const ServiceManagerNotify&) = delete;
  ServiceManagerNotify& operator=(const ServiceManagerNotify&) = delete;

  // The player's one notifier, made from the environment at its first use.
  static ServiceManagerNotify& instance();

  bool enabled() const { return !_socketPath.empty(); }
  // Time between two watchdog messages (zero without a watchdog).
  std::chrono::microseconds watchdogInterval() const { return _watchdogInterval; }

  // Sends "READY=1" the first time; later calls do nothing.
  void notifyReady();
  // Sends "WATCHDOG=1" now and then at every watchdog interval from the main
  // loop, until stopWatchdog or the end of this object.
  void startWatchdog();
  void stopWatchdog();

  // Sends one message ("KEY=VALUE" lines); false when it could not be sent.
  bool send(const std::string& message);

 private:
  static gboolean _onWatchdogTick(gpointer self);

  std::string _socketPath;  // a leading '@' names an abstract socket
  std::chrono::microseconds _watchdogInterval{0};
  paths::UniqueFd _socket;
  SourceId _watchdogTimer;
  bool _readySent = false;
  bool _sendFailureLogged = false;
};

}  // namespace qen
