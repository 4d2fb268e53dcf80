#include "services/lan/player_services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/sockets.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_server.h"
#include "services/lan/player_ftp.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/remote_project_controller.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

constexpr const char* kPassword = "services-pw";

// The player's services run once per process: the first test that needs them
// starts them on free ports, with an uploads folder of their own, and keeps
// what they logged while starting.
struct SharedServices {
  testing::TempDir home;
  std::string uploads;
  std::string startLog;
  int projectServerLoads = 0;
};

SharedServices& shared() {
  static auto* s = [] {
    auto* services = new SharedServices();
    services->uploads = services->home / "uploads";
    for (const char* name : {"QEN_R_FTP_PORT", "QEN_R_UDP_DISCOVERY_PORT", "QEN_R_NOTIFY_TCP_PORT"})
      g_setenv(name, "0", TRUE);
    g_setenv("QEN_R_UPLOADS_DIR", services->uploads.c_str(), TRUE);
    g_setenv("QEN_R_FTP_PASSWORD", kPassword, TRUE);
    // The user's saved project servers stay out of these tests.
    PlayerServices::instance().loadProjectServers = [services]() -> Task<void> {
      ++services->projectServerLoads;
      co_return;
    };
    qen::testing::captureStderr();
    testing::runTask(PlayerServices::instance().start());
    services->startLog = qen::testing::capturedStderr();
    for (const char* name : {"QEN_R_FTP_PORT", "QEN_R_UDP_DISCOVERY_PORT", "QEN_R_NOTIFY_TCP_PORT",
                             "QEN_R_UPLOADS_DIR", "QEN_R_FTP_PASSWORD"})
      g_unsetenv(name);
    return services;
  }();
  return *s;
}

std::string pushProjectTool() { return testing::testsSourceDir() + "/../tools/push-project"; }

class PlayerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared();
    RemoteProjectController::instance().setHandler([this](std::string path) -> Task<void> {
      opened.push_back(path);
      co_return;
    });
  }
  void TearDown() override { RemoteProjectController::instance().setHandler({}); }

  std::vector<std::string> opened;
};

// Start-up brings up the FTP server, then discovery, then the notice
// listener, each announcing itself.
TEST_F(PlayerServicesTest, StartsEveryServiceInOrder) {
  auto& services = PlayerServices::instance();
  EXPECT_TRUE(services.started());
  EXPECT_TRUE(PlayerFtp::isRunning());
  EXPECT_EQ(PlayerFtp::uploadsDir(), shared().uploads);
  const std::string& log = shared().startLog;
  auto ftp = log.find("[FTP] listening 0.0.0.0:" + std::to_string(PlayerFtp::port()) + " user=root uploads=" +
                      shared().uploads);
  auto udp = log.find("[UDP] listening 0.0.0.0:" + std::to_string(services.udpDiscovery().port()));
  auto tcp = log.find("[TCP notify] listening 0.0.0.0:" + std::to_string(services.notifyTcp().port()));
  ASSERT_NE(ftp, std::string::npos) << log;
  ASSERT_NE(udp, std::string::npos) << log;
  ASSERT_NE(tcp, std::string::npos) << log;
  EXPECT_LT(ftp, udp);
  EXPECT_LT(udp, tcp);
  EXPECT_EQ(shared().projectServerLoads, 1);
  EXPECT_FALSE(text::contains(log, kPassword)) << "the password is never logged";
}

// Unless replaced, the last step loads the player's saved project servers.
TEST(PlayerServicesStart, LoadsTheSavedProjectServersByDefault) {
  PlayerServices services;
  ASSERT_TRUE(services.loadProjectServers);
  testing::runTask(services.loadProjectServers());
  EXPECT_TRUE(ProjectServerRegistry::instance().loaded());
}

// A second start, of the services or of the FTP server, starts nothing.
TEST_F(PlayerServicesTest, SecondStartDoesNothing) {
  int port = PlayerFtp::port();
  qen::testing::captureStderr();
  testing::runTask(PlayerServices::instance().start());
  EXPECT_TRUE(testing::runTask(PlayerFtp::start()));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_EQ(PlayerFtp::port(), port);
  EXPECT_EQ(shared().projectServerLoads, 1);
}

// An upload with curl reaches the remote project controller once, after it settled.
TEST_F(PlayerServicesTest, FinishedUploadIsHandedOnOnce) {
  testing::TempDir source;
  std::string bundle = source.write("curl-hall.vesk", std::string(2 << 20, 'b'));
  auto result = testing::runProcess({"curl", "-sS", "-T", bundle,
                                     "ftp://root:" + std::string(kPassword) + "@127.0.0.1:" +
                                         std::to_string(PlayerFtp::port()) + "/"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }, 10000));
  EXPECT_EQ(opened.front(), shared().uploads + "/curl-hall.vesk");
  EXPECT_FALSE(testing::runUntil([&] { return opened.size() > 1; }, 2500)) << "handed on twice";
}

// The editor's whole push, done by tools/push-project: discovery on loopback,
// FTP upload, notice. The upload is opened once, although both the watcher
// and the notice report it.
TEST_F(PlayerServicesTest, PushProjectToolDeliversTheBundleOnce) {
  auto& services = PlayerServices::instance();
  testing::TempDir source;
  std::string bundle = source.write("pushed.vesk", std::string(3 << 20, 'p'));
  auto result = testing::runProcess({"/usr/bin/python3", pushProjectTool(), bundle, "--host", "127.0.0.1",
                                     "--udp-port", std::to_string(services.udpDiscovery().port()), "--ftp-port",
                                     std::to_string(PlayerFtp::port()), "--notify-port",
                                     std::to_string(services.notifyTcp().port()), "--password", kPassword,
                                     "--force"});  // about the transport: these bytes are no project
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(text::contains(result.out, "player: ")) << result.out;
  EXPECT_TRUE(text::contains(result.out, "notice sent")) << result.out;
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }, 10000));
  EXPECT_EQ(opened.front(), shared().uploads + "/pushed.vesk");
  EXPECT_EQ(testing::readFile(opened.front()).size(), 3u << 20);
  EXPECT_FALSE(testing::runUntil([&] { return opened.size() > 1; }, 3000)) << "opened twice";
}

// Two uploads close together are both handed on by the folder watcher (the
// application keeps only the later one); the editor's notice for the first
// one then still opens it.
TEST_F(PlayerServicesTest, ANoticeOpensAnUploadTheWatcherHandedOnBefore) {
  auto& services = PlayerServices::instance();
  const std::string a = shared().uploads + "/notice-a.vesk";
  const std::string e = shared().uploads + "/notice-e.vesk";
  // Copied in, one right after the other.
  for (const auto& path : {a, e}) std::ofstream(path, std::ios::binary) << "bundle " << path;
  auto handedOn = [&](const std::string& path) { return std::count(opened.begin(), opened.end(), path); };
  ASSERT_TRUE(testing::runUntil([&] { return handedOn(a) == 1 && handedOn(e) == 1; }, 10000));
  testing::StderrLog log;
  testing::RawConnection editor(services.notifyTcp().port());
  editor.send("new project downloaded: notice-a.vesk\n");
  EXPECT_TRUE(testing::runUntil([&] { return handedOn(a) == 2; })) << log.text();
  EXPECT_FALSE(text::contains(log.text(), "already")) << log.text();
}

struct ToolCase {
  const char* name;
  // "BUNDLE", "TEXT", "UDP", "SILENT", "FTP", "NOTIFY", "PASSWORD", "RENDER", "PANEL" (this FTP
  // server as a panel address) and "CLOSED" (a TCP port where nobody listens) are replaced.
  std::vector<std::string> arguments;
  int exitCode;
  const char* says;
  bool serverBusy = false;  // connections that never log in hold every place this address has
};

class PushProjectErrors : public PlayerServicesTest, public ::testing::WithParamInterface<ToolCase> {};

// Failures end with one clear line and their own exit code.
TEST_P(PushProjectErrors, EndWithAClearLineAndCode) {
  auto& services = PlayerServices::instance();
  testing::TempDir source;
  std::string bundle = source.write("err.vesk", "bundle");
  source.write("notes.txt", "text");
  auto silent = sockets::bindUdp4("127.0.0.1", 0);  // a UDP port where nobody answers
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  if (GetParam().serverBusy) {
    for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<testing::RawConnection>(PlayerFtp::port()));
    testing::runUntil([] { return false; }, 1500);  // past the grace time a login gets
  }
  std::vector<std::string> argv = {"/usr/bin/python3", pushProjectTool()};
  for (const auto& a : GetParam().arguments) {
    if (a == "BUNDLE") argv.push_back(bundle);
    else if (a == "TEXT") argv.push_back(source / "notes.txt");
    else if (a == "UDP") argv.push_back(std::to_string(services.udpDiscovery().port()));
    else if (a == "SILENT") argv.push_back(std::to_string(sockets::localPort(silent.get())));
    else if (a == "FTP") argv.push_back(std::to_string(PlayerFtp::port()));
    else if (a == "NOTIFY") argv.push_back(std::to_string(services.notifyTcp().port()));
    else if (a == "PASSWORD") argv.push_back(kPassword);
    else if (a == "RENDER") argv.push_back(QEN_RENDER_TOOL);
    else if (a == "PANEL") argv.push_back("127.0.0.1:" + std::to_string(PlayerFtp::port()));
    else if (a == "CLOSED") argv.push_back("127.0.0.1:" + std::to_string(testing::freeLoopbackPort()));
    else argv.push_back(a);
  }
  auto result = testing::runProcess(argv);
  EXPECT_EQ(result.status, GetParam().exitCode) << result.out << result.err;
  EXPECT_TRUE(text::contains(result.out + result.err, GetParam().says)) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushProjectErrors,
    ::testing::Values(
        ToolCase{"Help", {"--help"}, 0, "usage: push-project"},
        ToolCase{"MissingFile", {"/nowhere/x.vesk", "--host", "127.0.0.1"}, 2, "no such file"},
        ToolCase{"NotAProject", {"TEXT", "--host", "127.0.0.1"}, 2, "not a project file name"},
        ToolCase{"NoAnswer",
                 {"BUNDLE", "--force", "--host", "127.0.0.1", "--udp-port", "SILENT", "--timeout", "0.5"}, 3,
                 "no player answered"},
        ToolCase{"WrongPassword",
                 {"BUNDLE", "--force", "--host", "127.0.0.1", "--udp-port", "UDP", "--ftp-port", "FTP", "--password",
                  "nope"},
                 4, "FTP login refused"},
        ToolCase{"NoDiscoveryWithoutHost", {"BUNDLE", "--no-discovery"}, 2, "--no-discovery needs --host"},
        ToolCase{"HostAndRoom", {"BUNDLE", "--host", "127.0.0.1", "--to", "PANEL"}, 2, "--host names one player"},
        ToolCase{"BadPanelAddress", {"BUNDLE", "--to", "127.0.0.1:21,127.0.0.1:x"}, 2, "not a port"},
        // Bytes that are no bundle never leave: the check refuses them first.
        ToolCase{"RefusedByTheCheck", {"BUNDLE", "--render-tool", "RENDER", "--to", "PANEL", "--password", "PASSWORD"},
                 6, "refused by the check: the project cannot be read"},
        ToolCase{"NoChecker", {"BUNDLE", "--render-tool", "/nowhere/qen_r_render", "--host", "127.0.0.1"}, 6,
                 "refused by the check: no checker found"},
        ToolCase{"NoPanelAnswered",
                 {"BUNDLE", "--force", "--all", "--broadcast", "127.0.0.1", "--udp-port", "SILENT",
                  "--discover-seconds", "0.3"},
                 3, "no player answered"},
        // In a room each panel fails alone, with its reason in the table.
        ToolCase{"PanelRefusesTheLogin", {"BUNDLE", "--force", "--to", "PANEL", "--password", "nope"}, 7,
                 "login refused: 530"},
        ToolCase{"PanelBusy", {"BUNDLE", "--force", "--to", "PANEL", "--password", "PASSWORD"}, 7,
                 "busy: 421 Too many connections from your address", true},
        ToolCase{"PanelUnreachable", {"BUNDLE", "--force", "--to", "CLOSED", "--timeout", "1"}, 7, "unreachable: "},
        // Verified, but with no application behind these services nothing is ever shown.
        ToolCase{"PanelNeverShowsIt",
                 {"BUNDLE", "--force", "--to", "PANEL", "--password", "PASSWORD", "--notify-port", "NOTIFY", "--name",
                  "never-shown.vesk", "--show-timeout", "1"},
                 7, "not shown within 1 s (it shows no project)"}),
    [](const auto& info) { return std::string(info.param.name); });

// One service that cannot start is logged; the others still start, and the
// project-server hook runs last, its failure logged too.
TEST(PlayerServicesStart, OneFailureDoesNotStopTheOthers) {
  shared();
  // A UDP port taken without address reuse cannot be shared.
  GObjectPtr<GSocket> blocker(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
  GObjectPtr<GInetAddress> any(g_inet_address_new_any(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> where(g_inet_socket_address_new(any.get(), 0));
  ASSERT_TRUE(g_socket_bind(blocker.get(), where.get(), FALSE, nullptr));
  g_setenv("QEN_R_UDP_DISCOVERY_PORT", std::to_string(sockets::localPort(blocker.get())).c_str(), TRUE);
  g_setenv("QEN_R_NOTIFY_TCP_PORT", "0", TRUE);
  PlayerServices services;
  std::vector<std::string> steps;
  services.loadProjectServers = [&]() -> Task<void> {
    steps.push_back(services.notifyTcp().port() > 0 ? "after notice listener" : "too early");
    throw std::runtime_error("no registry");
    co_return;
  };
  qen::testing::captureStderr();
  testing::runTask(services.start());
  std::string log = qen::testing::capturedStderr();
  g_unsetenv("QEN_R_UDP_DISCOVERY_PORT");
  g_unsetenv("QEN_R_NOTIFY_TCP_PORT");
  EXPECT_TRUE(services.started());
  EXPECT_TRUE(text::contains(log, "[UDP] start failed: ")) << log;
  EXPECT_GT(services.notifyTcp().port(), 0);
  EXPECT_EQ(steps, std::vector<std::string>{"after notice listener"});
  EXPECT_TRUE(text::contains(log, "[TCP client] registry load failed: no registry")) << log;
}

// A port in use makes the FTP server's start fail with an error.
TEST(FtpServerStart, PortInUseFails) {
  auto taken = sockets::listenTcp4("127.0.0.1", 0, 1);
  FtpServerConfig config;
  config.rootFolder = "/tmp";
  config.bindAddress = "127.0.0.1";
  config.port = sockets::localPort(taken.get());
  config.password = "x";
  FtpServer server(config);
  EXPECT_THROW(server.start(), std::exception);
}

}  // namespace
}  // namespace qen
