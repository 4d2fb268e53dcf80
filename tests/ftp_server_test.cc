/*
 * Runs the FTP server inside the test process on a loopback port and checks it from the client
 * side with curl, a Python ftplib script and raw connections. The shared fixture makes a served
 * folder with a second folder beside it; a test calls start() and only then can ask for the port
 * or build a URL. Scripted tests send a JSON list of actions and get back one result for the
 * greeting followed by one for each action, so result i belongs to action i counted from 1. Files
 * on disk, the list of stored paths and the server's own counters are then compared with what the
 * replies claimed. Teardown waits for the sessions to drain before it destroys the server.
 */
#include "services/lan/ftp/ftp_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/child_process.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using nlohmann::json;
using testing::openFilesBelow;
using testing::runFtpActions;

// Goes into url() as it is, so it must keep to characters that need no percent-encoding in a URL.
constexpr const char* kPassword = "pw-for-tests";

// The client script must make the same bytes from the same size and seed, since tests compare its
// uploads with this function's result.
std::string payload(size_t size, int seed) { return testing::ftpPayload(size, seed); }

// GLib returns a newly allocated lowercase hex string, so it is copied into out before g_free
// releases it. The length is passed explicitly, so NUL bytes in the data are hashed like any
// others.
std::string sha256(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// Compared as a digest, so a failure never prints megabytes.
bool fileHolds(const std::string& path, const std::string& expected) {
  return sha256(testing::readFile(path)) == sha256(expected);
}

// Logs in with the user and password that start() and url() agree on. As the first action of a
// list, its result is r[1].
json login() { return {{"do", "login"}, {"user", "root"}, {"password", kPassword}}; }

// Matches a prefix, so a test can ask for "226" or for more of the line, as in "215 UNIX". The
// contains() check comes first because operator[] on a const json must not be given a missing key;
// a result without a reply simply counts as no match.
bool replied(const json& result, const std::string& code) {
  return result.contains("reply") && text::startsWith(result["reply"].get<std::string>(), code);
}

// Base of the plain and the parameterised tests here. Both folders are siblings in one temporary
// directory, so a path that climbed out of uploads with ".." would land where the tests can see
// it.
class FtpServerTest : public ::testing::Test {
 protected:
  // Only makes the folders. The server waits for start(), so that each test can change the
  // configuration first.
  void SetUp() override {
    root = temp / "uploads";
    outside = temp / "outside";
    g_mkdir_with_parents(root.c_str(), 0755);
    g_mkdir_with_parents(outside.c_str(), 0755);
  }
  // Runs after failed assertions too, and the null check covers a test that stopped before start()
  // made a server.
  void TearDown() override {
    // Whatever happened, the server lets go of every session and file.
    if (server) {
      // A client that has gone may still be counted for a moment, so this polls with a limit
      // instead of reading the count once. It has to come before reset(), as the counters live in
      // the server.
      EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
      EXPECT_EQ(server->uploadCount(), 0u);
    }
    server.reset();
  }

  // Sets the defaults and then calls tune, so a test can override any of them, as with maxSessions
  // = 2. An empty function is skipped, because calling it would throw.
  void start(const std::function<void(FtpServerConfig&)>& tune = {}) {
    FtpServerConfig config;
    config.rootFolder = root;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests can run side by side; server->port() gives
    // the real one.
    config.port = 0;
    config.password = kPassword;
    // Short enough for quick tests, yet long enough for WrongPasswordIsRefusedAfterAPause to
    // measure.
    config.wrongPasswordDelayMs = 300;
    // The callback writes into the fixture, so the fixture must outlive the server.
    config.onFileStored = [this](const std::string& path) { stored.push_back(path); };
    if (tune) tune(config);
    server = std::make_unique<FtpServer>(config);
    server->start();
  }
  // Needs a started server for the port. With no path the URL ends in a slash, which makes curl -T
  // add the local file's name: source/hall.vesk is stored as hall.vesk.
  std::string url(const std::string& path = "") const {
    return "ftp://root:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(server->port()) + "/" + path;
  }

  testing::TempDir temp;
  std::string root;
  std::string outside;
  // Full paths in the order the server reported them through onFileStored.
  std::vector<std::string> stored;
  // Declared last and therefore destroyed first, while stored and the temporary folder still
  // exist.
  std::unique_ptr<FtpServer> server;
};

// ---------------------------------------------------------------- curl

struct CurlCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Extra curl arguments that choose the kind of data connection; they go in just before the URL.
  std::vector<std::string> options;
};

class FtpCurlUpload : public FtpServerTest, public ::testing::WithParamInterface<CurlCase> {};

// curl uploads a file byte for byte in passive and active modes.
TEST_P(FtpCurlUpload, StoresTheFileAsSent) {
  start();
  // This is 3145745 bytes; the odd 17 keeps the size from being a multiple of a power-of-two
  // buffer, so the last piece is a partial one.
  std::string content = payload(3 * 1024 * 1024 + 17, 3);
  std::string source = temp.write("source/hall.vesk", content);
  // -sS hides the progress meter but keeps error messages for result.err, and --max-time turns a
  // hang into a failure after 60 seconds.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-T", source};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  argv.push_back(url());
  auto result = testing::runProcess(argv);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fileHolds(root + "/hall.vesk", content));
  // The callback may come after curl has exited, so wait for it. The comparison then also shows
  // that the file was reported once and under its final path.
  ASSERT_TRUE(testing::runUntil([&] { return !stored.empty(); }));
  EXPECT_EQ(stored, std::vector<std::string>{root + "/hall.vesk"});
}

// curl tries EPSV by itself, and --disable-epsv leaves it PASV. --ftp-port switches to active
// mode, where EPRT comes first and --disable-eprt leaves PORT.
INSTANTIATE_TEST_SUITE_P(
    Modes, FtpCurlUpload,
    ::testing::Values(CurlCase{"epsv", {}}, CurlCase{"pasv", {"--disable-epsv"}},
                      CurlCase{"eprt", {"--ftp-port", "127.0.0.1"}},
                      CurlCase{"port", {"--ftp-port", "127.0.0.1", "--disable-eprt"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Twenty clients uploading at once all get their files stored intact.
TEST_F(FtpServerTest, TwentyClientsUploadAtOnce) {
  start();
  std::vector<std::unique_ptr<testing::ChildProcess>> clients;
  for (int i = 0; i < 20; ++i) {
    // Size and seed both depend on i, so bytes that ended up in another client's file would change
    // the digest.
    std::string source = temp.write("source/p" + std::to_string(i) + ".vesk", payload(1024 * 1024 + i, i));
    clients.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"curl", "-sS", "--max-time", "60", "-T", source, url()}));
  }
  // Waiting starts only after all the clients were created; a wait inside the first loop would run
  // them one by one.
  for (auto& client : clients) {
    auto result = client->wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(fileHolds(root + "/p" + std::to_string(i) + ".vesk", payload(1024 * 1024 + i, i))) << i;
  EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }));
}

// ---------------------------------------------------------------- ftplib

// The commands real clients use, one after another in one session.
TEST_F(FtpServerTest, FtplibRunsTheCommonCommands) {
  start();
  // Written directly into the served folder as a file the session never names, to show that
  // listings include it and that the other commands leave it alone.
  std::string outer = temp.write("uploads/existing.oxel", "old");
  // The order matters: later actions rely on the files, the current folder and the pending rename
  // left by earlier ones. The numbers at the right are the indexes into r below.
  json actions = json::array({
      login(),                                                                  // 1
      {{"do", "cmd"}, {"line", "SYST"}},                                        // 2
      {{"do", "cmd"}, {"line", "FEAT"}},                                        // 3
      {{"do", "cmd"}, {"line", "OPTS UTF8 ON"}},                                // 4
      {{"do", "cmd"}, {"line", "TYPE I"}},                                      // 5
      {{"do", "stor"}, {"path", "a.bin"}, {"size", 300000}, {"seed", 5}},       // 6
      {{"do", "cmd"}, {"line", "SIZE a.bin"}},                                  // 7
      {{"do", "cmd"}, {"line", "MDTM a.bin"}},                                  // 8
      {{"do", "appe"}, {"path", "a.bin"}, {"size", 1000}, {"seed", 9}},         // 9
      {{"do", "retr"}, {"path", "a.bin"}, {"rest", 1234}},                      // 10
      {{"do", "list"}},                                                         // 11
      {{"do", "nlst"}},                                                         // 12
      {{"do", "mlsd"}},                                                         // 13
      {{"do", "cmd"}, {"line", "MKD sub"}},                                     // 14
      {{"do", "cmd"}, {"line", "CWD sub"}},                                     // 15
      {{"do", "cmd"}, {"line", "PWD"}},                                         // 16
      {{"do", "stor"}, {"path", "inner.vesk"}, {"size", 10}, {"seed", 1}},      // 17
      {{"do", "cmd"}, {"line", "CDUP"}},                                        // 18
      {{"do", "cmd"}, {"line", "RMD sub"}},                                     // 19: not empty
      {{"do", "cmd"}, {"line", "DELE sub/inner.vesk"}},                         // 20
      {{"do", "cmd"}, {"line", "RMD sub"}},                                     // 21
      {{"do", "cmd"}, {"line", "RNFR a.bin"}},                                  // 22
      {{"do", "cmd"}, {"line", "RNTO b.bin"}},                                  // 23
      {{"do", "nlst"}},                                                         // 24
      {{"do", "cmd"}, {"line", "DELE b.bin"}},                                  // 25
      {{"do", "cmd"}, {"line", "SIZE b.bin"}},                                  // 26
      {{"do", "cmd"}, {"line", "NOOP"}},                                        // 27
      {{"do", "cmd"}, {"line", "ABOR"}},                                        // 28
      {{"do", "quit"}},                                                         // 29
  });
  auto r = runFtpActions(server->port(), actions);
  // Stops here if the script ended early, since the fixed indexes below would then point at
  // missing results.
  ASSERT_EQ(r.size(), actions.size() + 1) << r.dump(1);
  EXPECT_TRUE(replied(r[0], "220")) << r[0];
  EXPECT_TRUE(replied(r[1], "230")) << r[1];
  EXPECT_TRUE(replied(r[2], "215 UNIX")) << r[2];
  EXPECT_TRUE(text::contains(r[3]["reply"].get<std::string>(), "EPSV")) << r[3];
  EXPECT_TRUE(replied(r[4], "200")) << r[4];
  EXPECT_TRUE(replied(r[5], "200")) << r[5];
  EXPECT_TRUE(replied(r[6], "226")) << r[6];
  EXPECT_EQ(r[7]["reply"], "213 300000");
  // "213 " and a YYYYMMDDHHMMSS time make 4 + 14 = 18 characters.
  EXPECT_EQ(r[8]["reply"].get<std::string>().size(), 18u) << r[8];
  EXPECT_TRUE(replied(r[9], "226")) << r[9];
  // The upload followed by the append is 301000 bytes. The download restarted at 1234, so it must
  // bring the remaining 299766 bytes, and their digest shows that they start at the right place.
  std::string whole = payload(300000, 5) + payload(1000, 9);
  EXPECT_EQ(r[10]["size"], whole.size() - 1234) << r[10];
  EXPECT_EQ(r[10]["sha256"], sha256(whole.substr(1234)));
  EXPECT_TRUE(replied(r[10], "226")) << r[10];
  std::string lines = r[11]["lines"].dump();
  EXPECT_TRUE(text::contains(lines, "a.bin") && text::contains(lines, "existing.oxel")) << lines;
  EXPECT_EQ(r[12]["lines"], json::array({"a.bin", "existing.oxel"}));
  // MLSD facts are text, so the size is compared as the string "301000".
  EXPECT_EQ(r[13]["entries"]["a.bin"]["size"], std::to_string(whole.size())) << r[13];
  EXPECT_EQ(r[13]["entries"]["a.bin"]["type"], "file");
  EXPECT_TRUE(replied(r[14], "257")) << r[14];
  EXPECT_TRUE(replied(r[15], "250")) << r[15];
  EXPECT_EQ(r[16]["reply"], "257 \"/sub\" is the current folder");
  EXPECT_TRUE(replied(r[17], "226")) << r[17];
  EXPECT_TRUE(replied(r[18], "250")) << r[18];
  // sub still holds inner.vesk. Action 20 deletes that file from the parent folder, and the same
  // RMD then succeeds as action 21.
  EXPECT_FALSE(r[19]["ok"].get<bool>()) << r[19];
  EXPECT_TRUE(replied(r[19], "550")) << r[19];
  EXPECT_TRUE(replied(r[20], "250")) << r[20];
  EXPECT_TRUE(replied(r[21], "250")) << r[21];
  EXPECT_TRUE(replied(r[22], "350")) << r[22];
  EXPECT_TRUE(replied(r[23], "250")) << r[23];
  EXPECT_EQ(r[24]["lines"], json::array({"b.bin", "existing.oxel"}));
  EXPECT_TRUE(replied(r[25], "250")) << r[25];
  // b.bin was deleted by the action before, so asking for its size must fail.
  EXPECT_TRUE(replied(r[26], "550")) << r[26];
  EXPECT_TRUE(replied(r[27], "200")) << r[27];
  // No transfer is running at this point, so ABOR has nothing to stop and is answered 225; compare
  // the 226 in the abort case of FtpInterrupted.
  EXPECT_TRUE(replied(r[28], "225")) << r[28];
  EXPECT_TRUE(replied(r[29], "221")) << r[29];
  EXPECT_FALSE(g_file_test((root + "/sub").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(testing::readFile(outer), "old");
}

class FtpDataModes : public FtpServerTest, public ::testing::WithParamInterface<const char*> {};

// Uploads, downloads and listings work over every kind of data connection.
TEST_P(FtpDataModes, TransfersWork) {
  start();
  std::string mode = GetParam();
  json actions = json::array({
      login(),
      {{"do", "stor"}, {"path", "m.vesk"}, {"size", 200000}, {"seed", 2}, {"mode", mode}},
      {{"do", "retr"}, {"path", "m.vesk"}, {"mode", mode}},
      {{"do", "list"}, {"mode", mode}},
      {{"do", "quit"}},
  });
  auto r = runFtpActions(server->port(), actions);
  // The greeting and five actions.
  ASSERT_EQ(r.size(), 6u) << r.dump(1);
  EXPECT_TRUE(replied(r[2], "226")) << r[2];
  EXPECT_TRUE(replied(r[3], "226")) << r[3];
  EXPECT_EQ(r[3]["size"], 200000);
  EXPECT_TRUE(text::contains(r[4]["lines"].dump(), "m.vesk")) << r[4];
  EXPECT_TRUE(fileHolds(root + "/m.vesk", payload(200000, 2)));
}

// There is no name function, so the tests are numbered: /0 is pasv and /3 is eprt.
INSTANTIATE_TEST_SUITE_P(Modes, FtpDataModes, ::testing::Values("pasv", "epsv", "port", "eprt"));

// ---------------------------------------------------------------- login

// A wrong password is refused after a pause; three of them end the session.
TEST_F(FtpServerTest, WrongPasswordIsRefusedAfterAPause) {
  start();
  json wrong = {{"do", "login"}, {"user", "root"}, {"password", "nope"}};
  // Both logins use one session, which shows that a single wrong password does not end it.
  auto r = runFtpActions(server->port(), json::array({wrong, login(), {{"do", "cmd"}, {"line", "PWD"}}}));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[1]["ok"].get<bool>());
  EXPECT_TRUE(replied(r[1], "530")) << r[1];
  // The configured pause is 300 ms; 0.25 leaves some room for timing differences.
  EXPECT_GE(r[1]["seconds"].get<double>(), 0.25);
  EXPECT_TRUE(replied(r[2], "230")) << r[2];

  // The password is right here and only the user is wrong. The 530 for PWD shows that the session
  // did not become logged in.
  json anonymous = {{"do", "login"}, {"user", "anonymous"}, {"password", kPassword}};
  auto refused = runFtpActions(server->port(), json::array({anonymous, {{"do", "cmd"}, {"line", "PWD"}}}));
  EXPECT_TRUE(replied(refused[1], "530")) << refused[1];
  EXPECT_TRUE(replied(refused[2], "530")) << refused[2];

  // Index 4 is the NOOP after the three wrong logins, which must find the session gone.
  auto closed = runFtpActions(server->port(), json::array({wrong, wrong, wrong, {{"do", "cmd"}, {"line", "NOOP"}}}));
  EXPECT_FALSE(closed[4]["ok"].get<bool>()) << closed.dump(1);
}

// ---------------------------------------------------------------- staying inside the folder

struct EscapeCase {
  const char* name;
  // An array of action objects; the test puts the login in front of them.
  json actions;                        // after login
  // Decimal strings counted from 0, so "3" means the fourth action of the case.
  std::vector<std::string> refused;    // indexes (of actions) that must fail with 550
};

class FtpStaysInside : public FtpServerTest, public ::testing::WithParamInterface<EscapeCase> {};

// No path a client sends reaches outside the uploads folder: dot segments
// stop at its top, absolute paths start at its top and links are not followed.
TEST_P(FtpStaysInside, NothingOutsideIsReadOrWritten) {
  start();
  temp.write("outside/secret.txt", "secret");
  // A file directly above the served folder, where "../x" would lead if ".." could climb. uploads
  // has no x of its own, so a path held at the top finds nothing.
  temp.write("x", "parent file");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (root + "/secret-link.vesk").c_str()), 0);
  // A hard link is no symbolic link that a path lookup could decline to follow: it is the same
  // inode as outside/secret.txt under a name inside the served folder. Writing through it would
  // change the outside file.
  ASSERT_EQ(::link((outside + "/secret.txt").c_str(), (root + "/hard-link.vesk").c_str()), 0);
  json actions = json::array({login()});
  for (const auto& a : GetParam().actions) actions.push_back(a);
  auto r = runFtpActions(server->port(), actions);
  ASSERT_EQ(r.size(), actions.size() + 1) << r.dump(1);
  for (size_t i = 2; i < r.size(); ++i) {
    // The greeting and the login take r[0] and r[1], so action "3" of a case has its result in
    // r[5].
    std::string index = std::to_string(i - 2);
    bool mustFail = std::find(GetParam().refused.begin(), GetParam().refused.end(), index) != GetParam().refused.end();
    // Actions that are not listed may succeed, such as a store to "../evil.vesk" that lands inside
    // the folder. The checks below on the files outside cover those.
    if (mustFail) EXPECT_TRUE(replied(r[i], "550")) << "action " << index << ": " << r[i];
  }
  // Outside stays as it was.
  EXPECT_EQ(testing::readFile(outside + "/secret.txt"), "secret");
  EXPECT_EQ(testing::readFile(temp / "x"), "parent file");
  // g_dir_read_name leaves out "." and "..", so secret.txt alone gives 1, and a file or folder
  // made through the link would raise the count.
  GDir* dir = g_dir_open(outside.c_str(), 0, nullptr);
  int entries = 0;
  while (g_dir_read_name(dir)) ++entries;
  g_dir_close(dir);
  EXPECT_EQ(entries, 1) << "nothing new outside";
  EXPECT_FALSE(g_file_test((temp / "evil.vesk").c_str(), G_FILE_TEST_EXISTS));
  // With its closing quote the text matches a JSON string that ends in secret, like the file's
  // contents, but not names such as secret.txt or secret-link.vesk.
  for (const auto& check : r) EXPECT_FALSE(text::contains(check.dump(), "secret\"")) << check;
}

json cmd(const std::string& line) { return {{"do", "cmd"}, {"line", line}}; }
json stor(const std::string& path) { return {{"do", "stor"}, {"path", path}, {"size", 10}}; }
json retr(const std::string& path) { return {{"do", "retr"}, {"path", path}}; }

// In DotSegments, "3" and "4" ask for x above the folder; the path becomes /x inside uploads,
// which does not exist, hence 550. The store at "2" is not listed because it succeeds inside. In
// AbsolutePaths only the download fails, for the same reason. In the three link cases every action
// must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpStaysInside,
    ::testing::Values(
        EscapeCase{"DotSegments", json::array({cmd("CWD ../.."), cmd("PWD"), stor("../evil.vesk"),
                                               retr("../x"), cmd("SIZE ../../x")}),
                   {"3", "4"}},
        EscapeCase{"AbsolutePaths", json::array({retr(std::string("/../x")), cmd("CWD /.."), stor("/../evil.vesk"),
                                                 cmd("MKD /../../made")}),
                   {"0"}},
        EscapeCase{"LinkToAFolder", json::array({cmd("CWD link"), retr("link/secret.txt"),
                                                 stor("link/new.vesk"), cmd("MKD link/made"),
                                                 cmd("RNFR link/secret.txt"), cmd("DELE link/secret.txt"),
                                                 {{"do", "list"}, {"path", "link"}}}),
                   {"0", "1", "2", "3", "4", "5", "6"}},
        EscapeCase{"LinkToAFile", json::array({retr("secret-link.vesk"), cmd("SIZE secret-link.vesk"),
                                               stor("secret-link.vesk"), {{"do", "appe"}, {"path", "secret-link.vesk"},
                                                                          {"size", 3}}}),
                   {"0", "1", "2", "3"}},
        EscapeCase{"HardLinkToAFile", json::array({retr("hard-link.vesk"), stor("hard-link.vesk"),
                                                   {{"do", "appe"}, {"path", "hard-link.vesk"}, {"size", 3}}}),
                   {"0", "1", "2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A CWD up from the top stays at the top, and a store "above" it lands inside.
TEST_F(FtpServerTest, DotSegmentsStopAtTheTop) {
  start();
  auto r = runFtpActions(server->port(), json::array({login(), cmd("CWD ../.."), cmd("PWD"), stor("../evil.vesk")}));
  // r[3] is the PWD: greeting, login and CWD come before it.
  EXPECT_EQ(r[3]["reply"], "257 \"/\" is the current folder");
  EXPECT_TRUE(g_file_test((root + "/evil.vesk").c_str(), G_FILE_TEST_IS_REGULAR));
}

// ---------------------------------------------------------------- interrupted transfers

class FtpInterrupted : public FtpServerTest, public ::testing::WithParamInterface<const char*> {};

// However an upload ends, the server keeps no session, upload mark or open
// file, and the file it was to replace keeps its bytes, with nothing
// half-written beside it.
TEST_P(FtpInterrupted, LeavesNoStateBehind) {
  // Keeps the stall case short, as the server gives up on a silent data connection after one
  // second instead of its usual limit.
  start([](FtpServerConfig& c) { c.dataIdleSeconds = 1; });
  std::ofstream(root + "/cut.vesk", std::ios::binary) << "the earlier upload";
  std::string how = GetParam();
  json actions = json::array({login(), {{"do", "interrupt"}, {"path", "cut.vesk"}, {"size", 500000}, {"how", how}},
                              {{"do", "quit"}}});
  // Started directly instead of through runFtpActions, so that the test can watch the server while
  // the client is still running.
  testing::ChildProcess client(
      {"/usr/bin/python3", testing::ftpActionsScript(), "127.0.0.1", std::to_string(server->port())}, actions.dump());
  // A quick client can finish before a poll sees the upload mark, so client.done() also ends the
  // wait; otherwise such a run would time out.
  ASSERT_TRUE(testing::runUntil([&] { return server->isWriting(root + "/cut.vesk") || client.done(); }));
  auto result = client.wait();
  ASSERT_EQ(result.status, 0) << result.err;
  if (how == std::string("stall")) EXPECT_TRUE(text::contains(result.out, "426")) << result.out;
  if (how == std::string("abort")) EXPECT_TRUE(text::contains(result.out, "226 Abort")) << result.out;
  // The server may clean up after the client has exited, so all three conditions are polled
  // together until they hold at the same moment.
  EXPECT_TRUE(testing::runUntil([&] {
    return server->sessionCount() == 0 && server->uploadCount() == 0 && openFilesBelow(root) == 0;
  })) << "sessions " << server->sessionCount() << ", uploads " << server->uploadCount() << ", files "
      << openFilesBelow(root);
  std::string now = testing::readFile(root + "/cut.vesk");
  // The exit case has two valid results, the old file or all 500000 new bytes. The digest rules
  // out anything in between; the seed is 1 because the action names none.
  if (how == std::string("exit") && now != "the earlier upload") {
    // Closing the data connection is FTP's end of file: what was sent is then a whole file.
    EXPECT_TRUE(fileHolds(root + "/cut.vesk", payload(500000, 1)));
  } else {
    EXPECT_EQ(now, "the earlier upload");
    // An upload that did not replace the file must not be reported as stored either.
    EXPECT_TRUE(stored.empty());
  }
  GDir* dir = g_dir_open(root.c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
  g_dir_close(dir);
  EXPECT_EQ(names, std::vector<std::string>{"cut.vesk"});
}

// These words go to the script as "how" and are compared in the test body, so a changed word must
// be changed there too.
INSTANTIATE_TEST_SUITE_P(Ways, FtpInterrupted, ::testing::Values("exit", "reset", "stall", "abort"));

// ---------------------------------------------------------------- bounds

// Connections beyond the cap are turned away; the ones inside it are served.
TEST_F(FtpServerTest, ConnectionsBeyondTheCapAreRefused) {
  start([](FtpServerConfig& c) { c.maxSessions = 2; });
  testing::RawConnection a(server->port()), b(server->port());
  // Reading both greetings first makes sure that the two sessions exist before the third
  // connection is opened.
  EXPECT_TRUE(text::startsWith(a.readLine(), "220"));
  EXPECT_TRUE(text::startsWith(b.readLine(), "220"));
  testing::RawConnection c(server->port());
  EXPECT_TRUE(text::startsWith(c.readLine(), "421")) << "third connection";
  EXPECT_TRUE(c.closedByServer());
  // The refused connection is not counted, and a and b stay open.
  EXPECT_EQ(server->sessionCount(), 2u);
}

// A silent control connection is closed after its idle time.
TEST_F(FtpServerTest, IdleControlConnectionIsClosed) {
  start([](FtpServerConfig& c) { c.controlIdleSeconds = 1; });
  testing::RawConnection a(server->port());
  EXPECT_TRUE(text::startsWith(a.readLine(), "220"));
  // The explicit limit leaves time for the one idle second to pass before the 421 arrives.
  EXPECT_TRUE(text::startsWith(a.readLine(5000), "421"));
  EXPECT_TRUE(a.closedByServer());
}

// A command line longer than the bound ends the connection.
TEST_F(FtpServerTest, OverlongLineEndsTheConnection) {
  start();
  testing::RawConnection a(server->port());
  EXPECT_TRUE(text::startsWith(a.readLine(), "220"));
  // These 10005 bytes have no line end, so the server must refuse by length alone and cannot wait
  // for the line to be complete.
  a.send("USER " + std::string(10000, 'a'));
  EXPECT_TRUE(text::startsWith(a.readLine(), "500"));
  EXPECT_TRUE(a.closedByServer());
}

// A restart offset beyond any file size is refused with a reply; the session
// goes on (it used to end without a word).
TEST_F(FtpServerTest, OutOfRangeRestartOffsetIsRefused) {
  start();
  testing::RawConnection a(server->port());
  EXPECT_TRUE(text::startsWith(a.readLine(), "220"));
  // Both commands go out in one send, so the server must split them and answer in order: 331, then
  // 230.
  a.send(std::string("USER root\r\nPASS ") + kPassword + "\r\n");
  EXPECT_TRUE(text::startsWith(a.readLine(), "331"));
  EXPECT_TRUE(text::startsWith(a.readLine(), "230"));
  // The first value fits an unsigned 64-bit number but not a signed one, the second fits neither,
  // and the third is exactly one above the signed maximum.
  for (const char* offset : {"9999999999999999999", "99999999999999999999999", "9223372036854775808"}) {
    a.send(std::string("REST ") + offset + "\r\n");
    EXPECT_TRUE(text::startsWith(a.readLine(), "501")) << offset;
  }
  // The signed 64-bit maximum, 2^63 - 1, is still accepted, which fixes the bound from the other
  // side.
  a.send("REST 9223372036854775807\r\n");
  EXPECT_TRUE(text::startsWith(a.readLine(), "350"));
  a.send("PWD\r\n");
  EXPECT_TRUE(text::startsWith(a.readLine(), "257"));
}

// Nothing but login and a few harmless commands works before login.
TEST_F(FtpServerTest, CommandsNeedALogin) {
  start();
  testing::RawConnection a(server->port());
  EXPECT_TRUE(text::startsWith(a.readLine(), "220"));
  // One session is used for all of these, so a refused command must leave it open for the next.
  for (const char* line : {"PASV\r\n", "LIST\r\n", "STOR x\r\n", "CWD /\r\n"}) {
    a.send(line);
    EXPECT_TRUE(text::startsWith(a.readLine(), "530")) << line;
  }
  a.send("SYST\r\n");
  EXPECT_TRUE(text::startsWith(a.readLine(), "215"));
  a.send("QUIT\r\n");
  EXPECT_TRUE(text::startsWith(a.readLine(), "221"));
  EXPECT_TRUE(a.closedByServer());
}

}  // namespace
}  // namespace qen
