#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// Where the control system listens, read from the project document's root:
// `websocket_ip`, `websocket_port`, `panel_id` and `websocket_url`.
class ProjectWebSocketConfig {
 public:
  static constexpr const char* defaultHost = "127.0.0.1";
  static constexpr int defaultPort = 8765;
  static constexpr int panelPortBase = 9000;

  // `websocket_ip` trimmed; else the host of a "ws://host" in `websocket_url`
  // (any letter case); else 127.0.0.1.
  static std::string hostFromProject(const Json& project);

  // A valid `websocket_port`; else, when the key `panel_id` exists at all, the
  // panel's port; else a ":digits" in `websocket_url`; else 8765.
  static int portFromProject(const Json& project);

  // 9000 + the panel number (panel 1 when the value is unusable).
  static int portForPanelId(const Json* value);

  // The trimmed text as a whole number when it is above 0 and keeps the panel's
  // port a TCP port; else 1. Null stands for an absent value.
  static int _parsePanelId(const Json* value);

  // The trimmed text as a whole number from 1 to 65535; else none (also for an
  // absent value, given as null).
  static std::optional<int> _parsePort(const Json* value);
};

}  // namespace qen
