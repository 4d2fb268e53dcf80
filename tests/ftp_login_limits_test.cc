// Strangers without the password: guessing is slowed per client address and
// in total, and connections that never log in cannot keep the editor out.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "services/lan/ftp/ftp_login_guard.h"
#include "services/lan/ftp/ftp_server.h"
#include "support/ftp_peer.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kPassword = "pw-for-login-tests";

// ---------------------------------------------------------------- the guard's arithmetic

FtpLoginGuard::Limits guardLimits() {
  FtpLoginGuard::Limits limits;
  limits.freeFailures = 3;
  limits.freeTotalFailures = 1000;
  limits.firstDelay = seconds(1);
  limits.maxDelay = seconds(60);
  limits.forgetAfter = minutes(15);
  return limits;
}

struct DelayCase {
  int failures;
  milliseconds wait;
};

class FtpLoginGuardDelays : public ::testing::TestWithParam<DelayCase> {};

// After a few failures an address waits, the wait doubling up to a minute.
TEST_P(FtpLoginGuardDelays, GrowWithTheFailuresOfAnAddress) {
  FtpLoginGuard guard(guardLimits());
  auto now = FtpLoginGuard::Clock::now();
  for (int i = 0; i < GetParam().failures; ++i) guard.failed("10.0.0.1", now);
  EXPECT_EQ(guard.waitFor("10.0.0.1", now), GetParam().wait);
  EXPECT_EQ(guard.waitFor("10.0.0.2", now), milliseconds(0)) << "another address does not wait";
}

INSTANTIATE_TEST_SUITE_P(Table, FtpLoginGuardDelays,
                         ::testing::Values(DelayCase{0, milliseconds(0)}, DelayCase{1, milliseconds(0)},
                                           DelayCase{2, milliseconds(0)}, DelayCase{3, seconds(1)},
                                           DelayCase{4, seconds(2)}, DelayCase{5, seconds(4)},
                                           DelayCase{6, seconds(8)}, DelayCase{8, seconds(32)},
                                           DelayCase{9, seconds(60)}, DelayCase{40, seconds(60)}),
                         [](const auto& info) { return "Failures" + std::to_string(info.param.failures); });

// Passwords sent at once on parallel connections wait one after another.
TEST(FtpLoginGuard, ParallelPasswordsAreSpacedOut) {
  FtpLoginGuard guard(guardLimits());
  auto now = FtpLoginGuard::Clock::now();
  for (int i = 0; i < 4; ++i) guard.failed("10.0.0.1", now);  // waits 2 s
  EXPECT_EQ(guard.admit("10.0.0.1", now), seconds(2));
  EXPECT_EQ(guard.admit("10.0.0.1", now), seconds(4));
  EXPECT_EQ(guard.admit("10.0.0.1", now), seconds(6));
  guard.succeeded("10.0.0.1", now);
  EXPECT_EQ(guard.waitFor("10.0.0.1", now), milliseconds(0)) << "a right password clears the address";
  EXPECT_EQ(guard.failuresFrom("10.0.0.1"), 0);
}

// An address quiet for long is forgotten, and its next failure is news again.
TEST(FtpLoginGuard, QuietAddressesAreForgotten) {
  FtpLoginGuard guard(guardLimits());
  auto now = FtpLoginGuard::Clock::now();
  EXPECT_TRUE(guard.failed("10.0.0.1", now));
  EXPECT_FALSE(guard.failed("10.0.0.1", now)) << "only the first failure is news";
  EXPECT_FALSE(guard.failed("10.0.0.1", now));
  auto later = now + minutes(16);
  EXPECT_EQ(guard.waitFor("10.0.0.1", later), milliseconds(0));
  EXPECT_TRUE(guard.failed("10.0.0.1", later));
  EXPECT_EQ(guard.failuresFrom("10.0.0.1"), 1);
}

// However many addresses fail, the table stays within its bound.
TEST(FtpLoginGuard, RemembersABoundedNumberOfAddresses) {
  auto limits = guardLimits();
  limits.maxAddresses = 64;
  FtpLoginGuard guard(limits);
  auto now = FtpLoginGuard::Clock::now();
  for (int i = 0; i < 5000; ++i)
    guard.failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256),
                 now + milliseconds(i));
  EXPECT_LE(guard.rememberedAddresses(), 64u);
  EXPECT_EQ(guard.totalFailures(), 5000);
}

// Many addresses with one guess each add up: once the total is reached,
// every address that failed waits, however few its own failures; an address
// that never failed, and one that logged in before, do not.
TEST(FtpLoginGuard, FailuresInTotalSlowEveryFailingAddress) {
  auto limits = guardLimits();
  limits.freeTotalFailures = 10;
  FtpLoginGuard guard(limits);
  auto now = FtpLoginGuard::Clock::now();
  guard.succeeded("10.9.9.9", now);
  guard.failed("10.9.9.9", now);
  for (int i = 0; i < 9; ++i) guard.failed("10.0.0." + std::to_string(i), now);
  EXPECT_EQ(guard.totalFailures(), 10);
  EXPECT_EQ(guard.waitFor("10.0.0.3", now), seconds(1));
  EXPECT_EQ(guard.waitFor("10.1.1.1", now), milliseconds(0)) << "never failed";
  EXPECT_EQ(guard.waitFor("10.9.9.9", now), milliseconds(0)) << "logged in before";
}

// ---------------------------------------------------------------- against the server

class FtpLoginLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 20000));
    server.reset();
  }
  void start(const std::function<void(FtpServerConfig&)>& tune = {}) {
    FtpServerConfig config;
    config.rootFolder = temp.path();
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    config.wrongPasswordDelayMs = 100;
    if (tune) tune(config);
    server = std::make_unique<FtpServer>(config);
    server->start();
  }
  json editorLogsIn() {
    return testing::runFtpActions(server->port(), json::array({{{"do", "login"}, {"user", "root"},
                                                                 {"password", kPassword}},
                                                                {{"do", "cmd"}, {"line", "PWD"}},
                                                                {{"do", "quit"}}}));
  }

  testing::TempDir temp;
  std::unique_ptr<FtpServer> server;
};

// 31 connections from one host guessing in parallel: a handful of passwords
// are looked at before the host has to wait longer than it may take to log
// in; the host is logged once; the right password from another host works
// at once, from the guessing host only after its wait.
TEST_F(FtpLoginLimits, ParallelGuessingFromOneHostIsSlowedDown) {
  start([](FtpServerConfig& c) {
    c.loginTimeoutSeconds = 5;
    c.loginLimits.firstDelay = seconds(20);
  });
  testing::StderrLog log;
  std::vector<std::unique_ptr<testing::FtpPeer>> guessers;
  for (int i = 0; i < 31; ++i) {
    guessers.push_back(std::make_unique<testing::FtpPeer>("127.0.0.3", server->port()));
    guessers.back()->readLine();  // 220, or 421 when refused
  }
  int looked = 0;  // passwords answered with 530: each was compared
  for (int round = 0; round < 5; ++round) {
    for (auto& g : guessers) g->send("USER root\r\nPASS guess-" + std::to_string(round) + "\r\n");
    for (auto& g : guessers) {
      if (g->closed()) continue;
      for (std::string line = g->readLine(3000); !line.empty(); line = g->readLine(3000)) {
        if (text::startsWith(line, "530")) ++looked;
        if (text::startsWith(line, "530") || text::startsWith(line, "421")) break;
      }
    }
  }
  EXPECT_LE(looked, 8) << "passwords compared";
  EXPECT_GE(looked, 3);

  testing::FtpPeer again("127.0.0.3", server->port());
  auto greeting = again.readLine();
  if (text::startsWith(greeting, "220")) {
    again.command("USER root");
    auto reply = again.command(std::string("PASS ") + kPassword);
    EXPECT_TRUE(text::startsWith(reply, "421 Too many failed logins from 127.0.0.3")) << reply;
  } else {
    EXPECT_TRUE(text::startsWith(greeting, "421")) << greeting;
  }
  auto editor = editorLogsIn();
  EXPECT_TRUE(text::startsWith(editor[1]["reply"].get<std::string>(), "230")) << editor.dump(1);
  EXPECT_EQ(log.count("[FTP] login refused from 127.0.0.3"), 1u) << log.text();
}

struct StrangerCase {
  const char* name;
  int addresses;  // the 32 strangers come from this many addresses
};

class FtpIdleStrangers : public FtpLoginLimits, public ::testing::WithParamInterface<StrangerCase> {};

// 32 connections that never log in, kept alive by NOOP past the grace time
// for logging in, from one address or from many: they fill every slot, yet
// the editor still logs in at once (the stranger that waited longest makes
// room), a further connection from a stranger's address that already holds
// its share is refused, and the refusals are logged once for the burst.
TEST_P(FtpIdleStrangers, DoNotLockTheEditorOut) {
  start([](FtpServerConfig& c) {
    c.loginTimeoutSeconds = 120;
    c.loginGraceMs = 300;
  });
  testing::StderrLog log;
  std::vector<std::unique_ptr<testing::FtpPeer>> strangers;
  for (int i = 0; i < 32; ++i) {
    std::string from = "127.0.1." + std::to_string(10 + i % GetParam().addresses);
    strangers.push_back(std::make_unique<testing::FtpPeer>(from, server->port()));
    ASSERT_TRUE(text::startsWith(strangers.back()->readLine(), "220")) << i;
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& s : strangers) EXPECT_TRUE(text::startsWith(s->command("NOOP"), "200"));
    testing::runUntil([] { return false; }, 200);
  }
  ASSERT_EQ(server->sessionCount(), 32u);

  testing::FtpPeer more("127.0.1.10", server->port());
  std::string greeting = more.readLine();
  if (GetParam().addresses == 1)
    EXPECT_TRUE(text::startsWith(greeting, "421 Too many connections from your address")) << greeting;

  auto editor = editorLogsIn();
  ASSERT_EQ(editor.size(), 4u) << editor.dump(1);
  EXPECT_TRUE(text::startsWith(editor[1]["reply"].get<std::string>(), "230")) << editor.dump(1);
  EXPECT_TRUE(text::startsWith(editor[2]["reply"].get<std::string>(), "257")) << editor.dump(1);
  EXPECT_LE(server->sessionCount(), 34u);
  EXPECT_EQ(log.count("[FTP] connection refused"), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpIdleStrangers,
                         ::testing::Values(StrangerCase{"OneAddress", 1}, StrangerCase{"ManyAddresses", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that does not log in is closed after the login time, NOOPs
// or not; a logged-in one sending NOOPs stays.
TEST_F(FtpLoginLimits, ConnectionsThatDoNotLogInAreClosedSoon) {
  start([](FtpServerConfig& c) { c.loginTimeoutSeconds = 1; });
  testing::FtpPeer stranger("127.0.0.5", server->port());
  testing::FtpPeer editor("127.0.0.6", server->port());
  ASSERT_TRUE(text::startsWith(stranger.readLine(), "220"));
  ASSERT_TRUE(text::startsWith(editor.readLine(), "220"));
  ASSERT_TRUE(text::startsWith(editor.command("USER root"), "331"));
  ASSERT_TRUE(text::startsWith(editor.command(std::string("PASS ") + kPassword), "230"));
  std::string last;
  bool timedOut = testing::runUntil([&] {
    last = stranger.command("NOOP", 1000);
    testing::runUntil([] { return false; }, 100);
    return !text::startsWith(last, "200");
  }, 15000);
  EXPECT_TRUE(timedOut) << "still open after NOOPs for 15 s";
  EXPECT_TRUE(text::startsWith(last, "421 Login time-out")) << last;
  EXPECT_TRUE(stranger.closedByServer());
  EXPECT_TRUE(text::startsWith(editor.command("NOOP"), "200"));
  EXPECT_TRUE(text::startsWith(editor.command("QUIT"), "221"));
}

}  // namespace
}  // namespace qen
