/*
 * Finds the host and port of a project's WebSocket link, trying the explicit setting first, then
 * values derived from the panel number (port only) or the URL, and finally a default, so unusable
 * settings still give a result.
 */
#include "emulator/live/project_web_socket_config.h"

#include <regex>

#include "core/text.h"

namespace qen {

namespace {

constexpr long long maxTcpPort = 65535;

// The range is checked before narrowing to int: 65535 passes, while 0 and 65536 give no port.
std::optional<int> tcpPort(std::optional<long long> number) {
  if (!number || *number <= 0 || *number > maxTcpPort) return std::nullopt;
  return static_cast<int>(*number);
}

std::string urlText(const Json& project) { return doc::text(doc::member(project, "websocket_url")); }

}  // namespace

std::string ProjectWebSocketConfig::hostFromProject(const Json& project) {
  std::string ip = doc::trimmedText(doc::member(project, "websocket_ip"));
  if (!ip.empty()) return ip;
  static const std::regex hostPattern("ws://([^:/]+)", std::regex::icase);
  std::string url = urlText(project);
  std::smatch match;
  if (std::regex_search(url, match, hostPattern)) {
    std::string host = text::trim(match.str(1));
    if (!host.empty()) return host;
  }
  return defaultHost;
}

int ProjectWebSocketConfig::portFromProject(const Json& project) {
  if (auto port = _parsePort(doc::member(project, "websocket_port"))) return *port;
  // A panel_id that is present settles the port even when unusable (it then counts as 1), so the
  // URL is not read.
  if (project.is_object() && project.contains("panel_id")) return portForPanelId(doc::member(project, "panel_id"));
  static const std::regex portPattern(":(\\d+)");
  std::string url = urlText(project);
  std::smatch match;
  if (std::regex_search(url, match, portPattern)) {
    if (auto port = tcpPort(text::parseWholeNumber(match.str(1)))) return *port;
  }
  return defaultPort;
}

int ProjectWebSocketConfig::portForPanelId(const Json* value) { return panelPortBase + _parsePanelId(value); }

int ProjectWebSocketConfig::_parsePanelId(const Json* value) {
  if (!value) return 1;
  auto number = text::parseWholeNumber(doc::trimmedText(value));
  // The upper bound keeps panelPortBase plus the number within 65535.
  if (!number || *number <= 0 || *number > maxTcpPort - panelPortBase) return 1;
  return static_cast<int>(*number);
}

std::optional<int> ProjectWebSocketConfig::_parsePort(const Json* value) {
  if (!value) return std::nullopt;
  return tcpPort(text::parseWholeNumber(doc::trimmedText(value)));
}

}  // namespace qen
