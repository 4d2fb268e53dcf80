#pragma once

// A proxy in front of a test server that passes the server's first bytes
// (the handshake) at full speed and then only drips the rest
// (tests/support/drip_proxy.py), for downloads that never quite stop.

#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_output.h"

namespace qen::testing {

class DripProxy {
 public:
  // In front of 127.0.0.1:`targetPort`; after `freeBytes` from the server,
  // `dripBytes` every `dripMs`.
  DripProxy(int targetPort, long freeBytes, long dripBytes, int dripMs) {
    _tool = spawnTool({"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/tests/support/drip_proxy.py",
                       std::to_string(targetPort), std::to_string(freeBytes), std::to_string(dripBytes),
                       std::to_string(dripMs)},
                      "drip proxy", false);
    const std::string line = readChildLine(_tool.stdoutFd, 20000);
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) != 0) {
      killTool(_tool);
      throw std::runtime_error("the drip proxy did not start: " + line);
    }
    _port = std::stoi(line.substr(prefix.size()));
  }
  ~DripProxy() { killTool(_tool); }
  DripProxy(const DripProxy&) = delete;
  DripProxy& operator=(const DripProxy&) = delete;

  int port() const { return _port; }

  // Waits (blocking, up to `timeoutMs`) for the proxy to report `event`
  // ("dripping", "client closed"); false when it did not in time.
  bool waitFor(const std::string& event, int timeoutMs) {
    for (;;) {
      const std::string line = readChildLine(_tool.stdoutFd, timeoutMs);
      if (line == event) return true;
      if (line.empty()) return false;
    }
  }

 private:
  SpawnedTool _tool;
  int _port = 0;
};

}  // namespace qen::testing
