#pragma once

// A room of panels on this machine: several real players, each with its own
// home, uploads folder and ports, as tools/push-project finds them on a LAN.
// The players need a display (run under Xvfb).

#include <sys/socket.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "player_process.h"
#include "temp_dir.h"

namespace qen::testing {

class PanelRoom {
 public:
  struct Panel {
    std::string home;
    std::string uploads;
    int ftpPort = 0;
    int udpPort = 0;
    int noticePort = 0;
    std::unique_ptr<PlayerProcess> process;

    std::string address() const { return "127.0.0.1:" + std::to_string(ftpPort); }
  };

  PanelRoom(const std::string& playerBinary, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Panel panel;
      panel.home = _dir / ("panel-" + std::to_string(i + 1));
      panel.uploads = panel.home + "/uploads";
      g_mkdir_with_parents(panel.uploads.c_str(), 0755);
      panel.ftpPort = freeLoopbackPort();
      panel.udpPort = freeLoopbackPort(SOCK_DGRAM);
      panel.noticePort = freeLoopbackPort();
      panel.process = std::make_unique<PlayerProcess>(
          std::vector<std::string>{playerBinary},
          std::map<std::string, std::string>{
              {"HOME", panel.home},
              {"XDG_DATA_HOME", panel.home + "/data"},
              {"XDG_CONFIG_HOME", panel.home + "/config"},
              {"XDG_CACHE_HOME", panel.home + "/cache"},
              {"NO_AT_BRIDGE", "1"},
              {"QEN_R_SINGLE_INSTANCE_PORT", std::to_string(freeLoopbackPort())},
              {"QEN_R_SPLASH_MS", "300"},
              {"QEN_R_UPLOADS_DIR", panel.uploads},
              {"QEN_R_FTP_PORT", std::to_string(panel.ftpPort)},
              {"QEN_R_UDP_DISCOVERY_PORT", std::to_string(panel.udpPort)},
              {"QEN_R_NOTIFY_TCP_PORT", std::to_string(panel.noticePort)},
          });
      _panels.push_back(std::move(panel));
    }
  }
  ~PanelRoom() {
    for (auto& panel : _panels) panel.process->terminate();
    for (auto& panel : _panels) panel.process->waitForExit(5000);
  }
  PanelRoom(const PanelRoom&) = delete;
  PanelRoom& operator=(const PanelRoom&) = delete;

  // Every panel serves FTP and shows its start screen; false (with `why`) otherwise.
  bool waitUntilReady(int timeoutMs, std::string* why = nullptr) {
    for (auto& panel : _panels) {
      if (!panel.process->waitForText("[FTP] listening", timeoutMs) ||
          !panel.process->waitForText("screens: boot start", timeoutMs)) {
        if (why) *why = panel.process->output();
        return false;
      }
    }
    return true;
  }

  size_t size() const { return _panels.size(); }
  Panel& operator[](size_t i) { return _panels[i]; }
  const Panel& operator[](size_t i) const { return _panels[i]; }

  // "127.0.0.1:FTP_PORT,..." for push-project's --to.
  std::string addresses() const {
    std::string all;
    for (const auto& panel : _panels) all += (all.empty() ? "" : ",") + panel.address();
    return all;
  }

 private:
  TempDir _dir;
  std::vector<Panel> _panels;
};

// One row of push-project's table: panel, address, bytes, seconds, verified, shown, reason.
struct PushRow {
  std::string panel, address, bytes, seconds, verified, shown, reason;
};

// The table's rows from the tool's output lines (after its header line).
inline std::vector<PushRow> pushTable(const std::vector<std::string>& lines) {
  std::vector<PushRow> rows;
  bool inTable = false;
  for (const auto& line : lines) {
    if (line.rfind("panel  address", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty()) break;
    std::istringstream fields(line);
    PushRow row;
    fields >> row.panel >> row.address >> row.bytes >> row.seconds >> row.verified >> row.shown;
    std::getline(fields >> std::ws, row.reason);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace qen::testing
