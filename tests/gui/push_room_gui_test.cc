// A project pushed to a room of panels by tools/push-project: real
// qen_r_player processes on this machine, each with its own ports, the real
// checker, and the tool's table read back row by row.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/panel_room.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

constexpr int kStartLimitMs = 60000;
// How long the failure cases wait for a panel to show the project: under the
// sanitizers a player takes several times as long to open one.
#if defined(__SANITIZE_ADDRESS__)
#define QEN_SHOW_LIMIT "30"
#else
#define QEN_SHOW_LIMIT "8"
#endif
constexpr int kPushLimitMs = 90000;

struct PushRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string output;
};

PushRun runPush(std::vector<std::string> arguments) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/tools/push-project"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PlayerProcess tool(argv, {});
  PushRun run;
  run.status = tool.waitForExit(kPushLimitMs).value_or(-1);
  tool.waitForLine([](const std::string&) { return false; }, 2000);  // the last lines
  run.lines = tool.lines();
  run.output = tool.output();
  return run;
}

size_t countLines(const PlayerProcess& p, const std::string& part) {
  size_t n = 0;
  for (const auto& line : p.lines())
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace

// Ten panels named by address: each one's notice port comes from its own
// status file (none of them uses the default), and every row is verified and shown.
TEST(PushRoom, TenPanelsNamedByAddressAllShowTheBundle) {
  PanelRoom room(QEN_PLAYER_BINARY, 10);
  std::string why;
  ASSERT_TRUE(room.waitUntilReady(kStartLimitMs, &why)) << why;
  TempDir dir;
  const std::string bundle = dir / "hall.vesk";
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);

  PushRun run = runPush({bundle, "--to", room.addresses(), "--render-tool", QEN_RENDER_TOOL, "--password",
                         "mizdoruk"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("check: no errors"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("10 of 10 panels show hall.vesk"), std::string::npos) << run.output;
  auto rows = pushTable(run.lines);
  ASSERT_EQ(rows.size(), 10u) << run.output;
  const auto size = std::to_string(std::filesystem::file_size(bundle));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("panel " + std::to_string(i + 1));
    EXPECT_EQ(rows[i].address, room[i].address());
    EXPECT_EQ(rows[i].bytes, size);
    EXPECT_EQ(rows[i].verified, "yes");
    EXPECT_EQ(rows[i].shown, "yes");
    EXPECT_EQ(rows[i].reason, "");
    const PlayerProcess& player = *room[i].process;
    EXPECT_EQ(countLines(player, "[TCP notify] line: new project downloaded: hall.vesk"), 1u) << player.output();
    EXPECT_GE(countLines(player, "project shown: " + room[i].uploads + "/hall.vesk@"), 1u) << player.output();
  }
}

// --all: the one panel that answers the question on its loopback UDP port.
TEST(PushRoom, AllFindsThePanelThatAnswersTheQuestion) {
  PanelRoom room(QEN_PLAYER_BINARY, 1);
  std::string why;
  ASSERT_TRUE(room.waitUntilReady(kStartLimitMs, &why)) << why;
  TempDir dir;
  const std::string bundle = dir / "lobby.vesk";
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);

  PushRun run = runPush({bundle, "--all", "--broadcast", "127.0.0.1", "--udp-port", std::to_string(room[0].udpPort),
                         "--ftp-port", std::to_string(room[0].ftpPort), "--render-tool", QEN_RENDER_TOOL});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("discovery: 1 panel answered"), std::string::npos) << run.output;
  auto rows = pushTable(run.lines);
  ASSERT_EQ(rows.size(), 1u) << run.output;
  EXPECT_EQ(rows[0].address, room[0].address());
  EXPECT_EQ(rows[0].verified, "yes");
  EXPECT_EQ(rows[0].shown, "yes");
  EXPECT_TRUE(room[0].process->saw("project shown: " + room[0].uploads + "/lobby.vesk@")) << room[0].process->output();
}

namespace {

struct RoomCase {
  const char* name;
  bool realBundle;                 // the demo project, or bytes that are no bundle
  std::vector<std::string> extra;  // "CLOSED": a panel address where nobody listens
  int exitCode;
  const char* says;
  // Per table row: "verified shown", and a part of the reason ("" for none).
  std::vector<std::pair<std::string, std::string>> rows;
  bool uploaded;  // whether the bundle reached the two good panels
};

class RoomFailures : public ::testing::TestWithParam<RoomCase> {};

}  // namespace

// Each panel fails alone with its reason; the exit code says what happened.
TEST_P(RoomFailures, EachPanelEndsWithItsOwnRow) {
  const RoomCase& c = GetParam();
  PanelRoom room(QEN_PLAYER_BINARY, 2);
  std::string why;
  ASSERT_TRUE(room.waitUntilReady(kStartLimitMs, &why)) << why;
  TempDir dir;
  const std::string bundle = dir / "hall.vesk";
  if (c.realBundle)
    std::filesystem::copy_file(QEN_DEMO_BUNDLE, bundle);
  else
    dir.write("hall.vesk", "these bytes are no project bundle");

  std::string to = room.addresses();
  std::vector<std::string> argv{bundle, "--render-tool", QEN_RENDER_TOOL, "--show-timeout", QEN_SHOW_LIMIT};
  for (const auto& a : c.extra) {
    if (a == "CLOSED") to += ",127.0.0.1:" + std::to_string(freeLoopbackPort());
    else argv.push_back(a);
  }
  argv.push_back("--to");
  argv.push_back(to);
  PushRun run = runPush(argv);
  EXPECT_EQ(run.status, c.exitCode) << run.output;
  EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  auto rows = pushTable(run.lines);
  ASSERT_EQ(rows.size(), c.rows.size()) << run.output;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("panel " + std::to_string(i + 1));
    EXPECT_EQ(rows[i].verified + " " + rows[i].shown, c.rows[i].first) << run.output;
    if (c.rows[i].second.empty())
      EXPECT_EQ(rows[i].reason, "");
    else
      EXPECT_NE(rows[i].reason.find(c.rows[i].second), std::string::npos) << rows[i].reason;
  }
  for (size_t i = 0; i < room.size(); ++i)
    EXPECT_EQ(std::filesystem::exists(room[i].uploads + "/hall.vesk"), c.uploaded) << "panel " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomFailures,
    ::testing::Values(
        RoomCase{"OneUnreachableAmongGood", true, {"CLOSED"}, 7, "2 of 3 panels show hall.vesk",
                 {{"yes yes", ""}, {"yes yes", ""}, {"- no", "unreachable: "}}, true},
        RoomCase{"WrongPassword", true, {"--password", "nope"}, 7, "0 of 2 panels show hall.vesk",
                 {{"- no", "login refused: 530"}, {"- no", "login refused: 530"}}, false},
        RoomCase{"RefusedProject", false, {}, 6, "refused by the check: the project cannot be read", {}, false},
        // Forced past the check: it arrives intact, but no panel can show it.
        RoomCase{"RefusedProjectForced", false, {"--force"}, 7, "pushing anyway (--force)",
                 {{"yes no", "not shown within " QEN_SHOW_LIMIT " s"}, {"yes no", "not shown within " QEN_SHOW_LIMIT " s"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });
