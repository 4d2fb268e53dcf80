#include "services/platform/service_manager_notify.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/text.h"

namespace qen {

namespace {

std::string environmentText(const char* name) {
  const char* value = g_getenv(name);
  return value ? value : "";
}

// The manager names the process it watches. Under a kiosk compositor that is
// the compositor, which started the player: its parent counts as well.
bool watchdogMeantForThisProcess(const std::string& pidText) {
  if (pidText.empty()) return true;
  auto pid = text::parseWholeNumber(pidText);
  return pid && (*pid == getpid() || *pid == getppid());
}

std::chrono::microseconds watchdogIntervalFrom(const std::string& usecText) {
  if (usecText.empty()) return std::chrono::microseconds(0);
  auto usec = text::parseWholeNumber(usecText);
  if (!usec || *usec <= 0) {
    log::line("[qen-r] service manager: WATCHDOG_USEC ignored: " + log::outside(usecText, 64));
    return std::chrono::microseconds(0);
  }
  // Half the manager's limit, so that one late turn of the loop is no miss.
  return std::chrono::microseconds(*usec / 2);
}

}  // namespace

ServiceManagerNotify::ServiceManagerNotify() {
  std::string path = environmentText("NOTIFY_SOCKET");
  if (path.empty()) return;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(sockaddr_un::sun_path)) {
    log::line("[qen-r] service manager: NOTIFY_SOCKET ignored: " + log::outside(path, 128));
    return;
  }
  _socketPath = std::move(path);
  if (watchdogMeantForThisProcess(environmentText("WATCHDOG_PID")))
    _watchdogInterval = watchdogIntervalFrom(environmentText("WATCHDOG_USEC"));
}

ServiceManagerNotify& ServiceManagerNotify::instance() {
  static ServiceManagerNotify notify;
  return notify;
}

void ServiceManagerNotify::notifyReady() {
  if (_readySent || !enabled()) return;
  _readySent = true;
  if (send("READY=1")) log::line("[qen-r] service manager: ready");
}

void ServiceManagerNotify::startWatchdog() {
  if (!enabled() || _watchdogInterval.count() <= 0 || _watchdogTimer) return;
  const auto ms = std::clamp<long long>(_watchdogInterval.count() / 1000, 1, std::numeric_limits<guint>::max());
  send("WATCHDOG=1");
  // High priority: a busy but living loop still gets its message out in time.
  _watchdogTimer = SourceId(g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(ms), &_onWatchdogTick, this, nullptr));
  log::line("[qen-r] service manager: watchdog every " + std::to_string(ms) + " ms");
}

void ServiceManagerNotify::stopWatchdog() { _watchdogTimer.reset(); }

gboolean ServiceManagerNotify::_onWatchdogTick(gpointer self) {
  // The timer belongs to this object and goes with it.
  static_cast<ServiceManagerNotify*>(self)->send("WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

bool ServiceManagerNotify::send(const std::string& message) {
  if (!enabled()) return false;
  if (!_socket) {
    _socket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!_socket) {
      log::line(std::string("[qen-r] service manager: no socket: ") + std::strerror(errno));
      return false;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, _socketPath.data(), _socketPath.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + _socketPath.size());
  // Never waits: a manager that does not read is not worth a hung screen.
  ssize_t sent = sendto(_socket.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), length);
  if (sent == static_cast<ssize_t>(message.size())) {
    _sendFailureLogged = false;
    return true;
  }
  if (!_sendFailureLogged) {
    _sendFailureLogged = true;
    log::line("[qen-r] service manager: " + log::outside(message, 64) + " not sent: " + std::strerror(errno));
  }
  return false;
}

}  // namespace qen
