#pragma once

#include <functional>

#include "core/task.h"
#include "services/lan/project_notify_tcp.h"
#include "services/lan/udp_discovery.h"

namespace qen {

// Starts, once per run, what lets an editor PC find and feed the player: the
// FTP upload server, the discovery responder, the notice listener and the
// saved project servers. One failing service is logged; the others still
// start. The services live as long as the process.
class PlayerServices {
 public:
  // The player's one set of services.
  static PlayerServices& instance();
  // A set of its own (tests); it shares the process-wide FTP server.
  PlayerServices() = default;
  PlayerServices(const PlayerServices&) = delete;
  PlayerServices& operator=(const PlayerServices&) = delete;

  // Never fails towards its caller. A caller that stops waiting does not
  // stop the sequence.
  Task<void> start();
  bool started() const { return _started; }

  UdpDiscovery& udpDiscovery() { return _udpDiscovery; }
  // The application installs its opener and check-device handler here.
  ProjectNotifyTcp& notifyTcp() { return _notifyTcp; }

  // Loads the saved project servers and opens their links; the last step of
  // `start`. The player's registry unless replaced (tests).
  std::function<Task<void>()> loadProjectServers = loadSavedProjectServers;

  static Task<void> loadSavedProjectServers();

 private:
  UdpDiscovery _udpDiscovery;
  TaskScope _housekeeping;  // clean-up at start, beside the services
  ProjectNotifyTcp _notifyTcp;
  bool _started = false;
};

}  // namespace qen
