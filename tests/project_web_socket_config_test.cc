/*
 * Checks how a project's JSON turns into the host and port of the control link, and how one JSON
 * value is read as a port or as a panel number. One table feeds whole documents through the lookup
 * and so pins which key wins over which. The other hands single values to the parsing helpers and
 * pins what counts as a number. Each row is independent and carries its own expected results.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "emulator/live/project_web_socket_config.h"

using qen::Json;
using qen::ProjectWebSocketConfig;

namespace {

struct AddressCase {
  const char* document;
  const char* host;
  int port;
};

class ControlLinkAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ControlLinkAddress, ComesFromTheProjectKeys) {
  const AddressCase& c = GetParam();
  Json project = Json::parse(c.document);
  EXPECT_EQ(ProjectWebSocketConfig::hostFromProject(project), c.host) << c.document;
  EXPECT_EQ(ProjectWebSocketConfig::portFromProject(project), c.port) << c.document;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlLinkAddress,
    ::testing::Values(
        AddressCase{R"({"websocket_ip": "10.0.0.5", "websocket_port": 9100})", "10.0.0.5", 9100},
        AddressCase{R"({"websocket_ip": " 10.0.0.5 ", "websocket_port": " 9100 "})", "10.0.0.5", 9100},
        AddressCase{R"({"websocket_url": "ws://panel-host:8800/x"})", "panel-host", 8800},
        AddressCase{R"({"websocket_url": "WS://Panel-Host:8800"})", "Panel-Host", 8800},
        AddressCase{R"({"websocket_ip": "", "websocket_url": "ws://other"})", "other", 8765},
        AddressCase{R"({"websocket_ip": "  ", "websocket_url": "http://x:81"})", "127.0.0.1", 81},
        AddressCase{R"({"websocket_port": 0, "panel_id": 3})", "127.0.0.1", 9003},
        AddressCase{R"({"websocket_port": "abc", "panel_id": "3"})", "127.0.0.1", 9003},
        AddressCase{R"({"websocket_port": -1, "panel_id": "x"})", "127.0.0.1", 9001},
        AddressCase{R"({"panel_id": null, "websocket_url": "ws://h:8800"})", "h", 9001},
        AddressCase{R"({"panel_id": "", "websocket_url": "ws://h:8800"})", "h", 9001},
        AddressCase{R"({"panel_id": 0})", "127.0.0.1", 9001},
        AddressCase{R"({"panel_id": " 12 "})", "127.0.0.1", 9012},
        AddressCase{R"({"websocket_port": 9100, "panel_id": 3})", "127.0.0.1", 9100},
        AddressCase{R"({"websocket_url": "ws://h/x"})", "h", 8765},
        AddressCase{R"({"websocket_url": "ws://h:0"})", "h", 8765},
        AddressCase{R"({"websocket_port": 70000})", "127.0.0.1", 8765},
        AddressCase{R"({"websocket_port": 12.5})", "127.0.0.1", 8765},
        AddressCase{R"({"websocket_ip": 42})", "42", 8765},
        AddressCase{R"({})", "127.0.0.1", 8765},
        AddressCase{R"([1, 2])", "127.0.0.1", 8765}));

// The same value is read both ways: as a port it may be unusable (nullopt), while as a panel
// number it falls back to 1.
struct NumberCase {
  const char* value;  // JSON text; nullptr for an absent value
  std::optional<int> port;
  int panel;
};

class ControlLinkNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ControlLinkNumbers, ReadAsWholeNumbers) {
  const NumberCase& c = GetParam();
  // Owns the parsed value, so the pointer passed on stays valid for the calls below. A null
  // pointer means no value at all, which differs from a parsed JSON null.
  std::optional<Json> value;
  if (c.value) value = Json::parse(c.value);
  const Json* given = value ? &*value : nullptr;
  EXPECT_EQ(ProjectWebSocketConfig::_parsePort(given), c.port) << (c.value ? c.value : "absent");
  EXPECT_EQ(ProjectWebSocketConfig::_parsePanelId(given), c.panel) << (c.value ? c.value : "absent");
  // The sum has to stay a valid port, which bounds the panel number: 56535 gives 65535, while
  // 56536 would give 65536 and so reads as panel 1.
  EXPECT_EQ(ProjectWebSocketConfig::portForPanelId(given), 9000 + c.panel);
}

// Surrounding blanks and a plus sign are accepted; "3x", 2.0 and true are refused rather than cut
// down to a number.
INSTANTIATE_TEST_SUITE_P(Table, ControlLinkNumbers,
                         ::testing::Values(NumberCase{nullptr, std::nullopt, 1},
                                           NumberCase{"null", std::nullopt, 1},
                                           NumberCase{R"("")", std::nullopt, 1},
                                           NumberCase{"3", 3, 3},
                                           NumberCase{R"(" 3 ")", 3, 3},
                                           NumberCase{R"("+4")", 4, 4},
                                           NumberCase{"0", std::nullopt, 1},
                                           NumberCase{"-1", std::nullopt, 1},
                                           NumberCase{R"("abc")", std::nullopt, 1},
                                           NumberCase{R"("3x")", std::nullopt, 1},
                                           NumberCase{"2.0", std::nullopt, 1},
                                           NumberCase{"true", std::nullopt, 1},
                                           NumberCase{"65535", 65535, 1},
                                           NumberCase{"56535", 56535, 56535},
                                           NumberCase{"56536", 56536, 1},
                                           NumberCase{"65536", std::nullopt, 1},
                                           NumberCase{R"("99999999999999999999999")", std::nullopt, 1}));

}  // namespace
