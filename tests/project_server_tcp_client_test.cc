/*
 * Runs ProjectServerTcpClient against loopback servers to pin down how it cuts messages from a
 * byte stream and how its status moves as connections open, fail and return. Connected wires a
 * client to a LoopbackServer and records its reports, and sendChunks controls where the stream is
 * split. The scanner is also tested by itself, without a socket. Client handlers run on a later
 * turn of the main loop, so tests call settle() or runUntil before they judge what was reported.
 */
#include "services/servers/project_server_tcp_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/platform/ui_dispatch.h"
#include "support/loopback_server.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

using testing::LoopbackServer;
using testing::runTask;
using testing::runUntil;
using testing::ScopedEnv;
using List = std::vector<ServerProjectInfo>;

// Runs the main loop until everything dispatched so far has run.
void settle() {
  // The flag is queued behind the callbacks dispatched earlier, so once it is set those have run
  // too.
  bool done = false;
  UiDispatch::onMain([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
}

// A client connected to an in-process server, recording what it reports.
struct Connected {
  // The server comes first because the client's initialiser asks it for its port.
  LoopbackServer server;
  std::shared_ptr<ProjectServerTcpClient> client = ProjectServerTcpClient::create("127.0.0.1", server.port());
  std::vector<List> lists;
  int changes = 0;

  explicit Connected(bool autoReconnect = false) {
    // The handlers are in place before connect starts, so reports from the connection attempt
    // itself are counted as well.
    client->onProjects = [this](List list) { lists.push_back(std::move(list)); };
    client->onChanged = [this] { ++changes; };
    runTask(client->connect(autoReconnect));
    // The client can be connected before the server has taken the connection in, and a send before
    // that would have no receiver. EXPECT is used because a constructor cannot return early, as
    // ASSERT needs.
    EXPECT_TRUE(runUntil([&] { return server.open() == 1; }));
  }
  // The handlers point into this object, so the client is disposed before the members they write
  // to are destroyed.
  ~Connected() { runTask(client->dispose()); }

  // Sends the chunks one by one, each read by the client before the next.
  void sendChunks(const std::vector<std::string>& chunks) {
    // The count starts from what the client has already read, so the helper can be called
    // repeatedly. For chunks of 20 and 30 bytes on a fresh client it waits for 20 and then 50.
    // Without the waits TCP could join the chunks into one read, and the split cases would test
    // nothing.
    std::uint64_t total = client->bytesReceived();
    for (const auto& chunk : chunks) {
      server.send(chunk);
      total += chunk.size();
      ASSERT_TRUE(runUntil([&] { return client->bytesReceived() >= total; })) << "chunk not received: " << chunk;
    }
    // Received bytes do not mean delivered lists: the handlers are dispatched, so they get their
    // turn here.
    settle();
  }
};

// ---------------------------------------------------------------- framing

struct FramingCase {
  // `chunks` are sent as separate pieces, and `lists` holds the reports expected from them, in
  // order.
  const char* name;
  std::vector<std::string> chunks;
  std::vector<List> lists;
};

class ProjectServerFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ProjectServerFraming, ListsCutFromTheStream) {
  const auto& c = GetParam();
  Connected peer;
  qen::testing::captureStderr();
  peer.sendChunks(c.chunks);
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(peer.lists, c.lists) << log;
  // The client keeps the latest list, so it must equal the last one reported. The check is skipped
  // for no lists, where back() would be undefined.
  if (!c.lists.empty()) EXPECT_EQ(peer.client->projects(), c.lists.back());
}

const std::string hallList = R"({"type":"projects","projects":[{"project":"hall.vesk","md5":"aa11"}]})";
const std::string barList = R"({"type":"projects","projects":[{"project":"bar.oxel","md5":"bb22"}]})";
const List hall{{"hall.vesk", "aa11"}};
const List bar{{"bar.oxel", "bb22"}};

// A message ends at its closing brace or at a line break, also one spelled "{0A}". State has to
// survive between chunks: in "SplitRightAfterAnEscape" the first ends in a backslash, so the quote
// opening the second belongs to the name a"b.vesk. Likewise the bytes C3 and BC from two chunks
// form one character, while a lone FF becomes EF BF BD. Entries without a project name are
// dropped, but a missing md5 becomes an empty text. An empty list is still reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectServerFraming,
    ::testing::Values(
        FramingCase{"LineFeed", {hallList + "\n"}, {hall}},
        FramingCase{"CarriageReturnLineFeed", {hallList + "\r\n" + barList + "\r\n"}, {hall, bar}},
        FramingCase{"BackToBackInOneChunk", {hallList + barList}, {hall, bar}},
        FramingCase{"SplitOverChunks", {hallList.substr(0, 20), hallList.substr(20, 30), hallList.substr(50)}, {hall}},
        FramingCase{"SplitRightAfterAnEscape",
                    {R"({"type":"projects","projects":[{"project":"a\)", R"("b.vesk"}]})"},
                    {List{{"a\"b.vesk", ""}}}},
        FramingCase{"BracesInsideStrings",
                    {R"({"type":"projects","projects":[{"project":"we}ird{.vesk","md5":"}}"},)"
                     R"({"project":"q\"}.oxel","md5":"{"}]})" +
                     barList},
                    {List{{"we}ird{.vesk", "}}"}, {"q\"}.oxel", "{"}}, bar}},
        FramingCase{"EncodedLineFeeds", {hallList + "{0A}" + barList + "{0a}"}, {hall, bar}},
        FramingCase{"TextBeforeABraceIsDropped", {"junk " + hallList}, {hall}},
        FramingCase{"MissingMd5AndMissingProject",
                    {R"({"type":"projects","projects":[{"project":"a.vesk"},{"md5":"cc"},{"project":null},)"
                     R"({"project":""},7,"x",{"project":"b.vesk","md5":null}]})"
                     "\n"},
                    {List{{"a.vesk", ""}, {"b.vesk", ""}}}},
        FramingCase{"MembersReadAsText",
                    {R"({"type":"projects","projects":[{"project":12,"md5":1.5},{"project":true,"md5":7}]})"
                     "\n"},
                    {List{{"12", "1.5"}, {"true", "7"}}}},
        FramingCase{"OtherMessagesChangeNothing",
                    {R"({"type":"hello"})"
                     "\n"
                     R"({"type":"projects","projects":{"project":"a.vesk"}})"
                     "\n"
                     R"([1,2])"
                     "\n"
                     "not json\n" +
                     hallList + "\n"},
                    {hall}},
        FramingCase{"EmptyListIsAList", {R"({"type":"projects","projects":[]})"}, {List{}}},
        FramingCase{"CharacterCutBetweenChunks",
                    {"{\"type\":\"projects\",\"projects\":[{\"project\":\"Z\xC3", "\xBCrich.vesk\"}]}\n"},
                    {List{{"Z\xC3\xBCrich.vesk", ""}}}},
        FramingCase{"MalformedBytesBecomeReplacements",
                    {"{\"type\":\"projects\",\"projects\":[{\"project\":\"a\xFF.vesk\"}]}\n"},
                    {List{{"a\xEF\xBF\xBD.vesk", ""}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectServerTcpClient, UnparsableMessagesAreLoggedOnceAndTheLinkStays) {
  Connected peer;
  qen::testing::captureStderr();
  // The braces of the first text balance, so it is cut out as a message and then fails to parse.
  // The second has no brace and is ended by its line feed.
  peer.sendChunks({"{\"type\":\"projects\",\"projects\":[}\n", std::string(100, '[') + "\n"});
  std::string log = qen::testing::capturedStderr();
  EXPECT_NE(log.find("[TCP client] 127.0.0.1 <- {\"type\":\"projects\",\"projects\":[}"), std::string::npos) << log;
  size_t errors = 0;
  // `at` is both the result and the next starting point; stepping it by one keeps a match from
  // being found twice. The two bad messages must give two errors, not one per retry.
  for (size_t at = 0; (at = log.find("[TCP client] parse error: ", at)) != std::string::npos; ++at) ++errors;
  EXPECT_EQ(errors, 2u) << log;
  EXPECT_EQ(peer.client->status(), ServerConnectionStatus::connected);
  // A valid message still gets through, so nothing of the broken ones is left in the buffer to
  // spoil it.
  peer.sendChunks({hallList + "\n"});
  EXPECT_EQ(peer.lists, std::vector<List>{hall});
}

// ---------------------------------------------------------------- scanner

struct ScanCase {
  // `objects` are the complete top-level objects found in `text`, and `remainder` is what must be
  // kept until more bytes arrive.
  const char* text;
  std::vector<std::string> objects;
  const char* remainder;
};

class ProjectServerObjectScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ProjectServerObjectScan, ObjectsAndRemainder) {
  const auto& c = GetParam();
  auto scan = ProjectServerTcpClient::parseJsonObjects(c.text);
  EXPECT_EQ(scan.objects, c.objects);
  EXPECT_EQ(scan.remainder, c.remainder);
}

// Text before an opening brace is dropped, so the remainder of the fourth case starts at its
// second brace and loses " y ". Text after the last object stays, as " tail" does, but without any
// brace nothing is kept. Braces inside strings do not count: the fifth case is still open although
// it contains a closing one. In the last case an escaped backslash lets the quote end the string,
// while an escaped quote does not.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectServerObjectScan,
                         ::testing::Values(ScanCase{"no braces", {}, ""},
                                           ScanCase{R"({"a":1}{"b":{"c":2}})", {R"({"a":1})", R"({"b":{"c":2}})"}, ""},
                                           ScanCase{R"(x{"a":1} tail)", {R"({"a":1})"}, " tail"},
                                           ScanCase{R"(x{"a":1} y {"b":)", {R"({"a":1})"}, R"({"b":)"},
                                           ScanCase{R"(lead {"a":"}")", {}, R"({"a":"}")"},
                                           ScanCase{R"({"a":"\\"}{"b":"\"}"})", {R"({"a":"\\"})", R"({"b":"\"}"})"},
                                                    ""}));

// ---------------------------------------------------------------- the connection

TEST(ProjectServerTcpClient, ConnectsAsksForTheListAndReportsLater) {
  LoopbackServer server;
  auto client = ProjectServerTcpClient::create("127.0.0.1", server.port());
  std::vector<ServerConnectionStatus> seen;
  // The client is captured by reference; a copied shared pointer inside its own handler would make
  // it keep itself alive.
  client->onChanged = [&] { seen.push_back(client->status()); };
  EXPECT_EQ(client->status(), ServerConnectionStatus::disconnected);
  qen::testing::captureStderr();
  TaskScope scope;
  // spawn starts the task without turning the main loop, unlike runTask, so the connecting status
  // can be observed before the connection is made.
  scope.spawn(client->requestUpdate());
  EXPECT_EQ(client->status(), ServerConnectionStatus::connecting);
  EXPECT_TRUE(seen.empty()) << "handlers run on a later turn of the main loop";
  ASSERT_TRUE(runUntil([&] { return scope.activeCount() == 0; }));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(client->status(), ServerConnectionStatus::connected);
  EXPECT_EQ(client->detail(), std::nullopt);
  EXPECT_NE(log.find("[TCP client] connected 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << log;
  // The request also had to open the connection, yet the list is asked for once, not once for each
  // step.
  ASSERT_TRUE(runUntil([&] { return server.lines().size() == 1; }));
  EXPECT_EQ(server.lines()[0], R"({"type":"update"})");
  settle();
  EXPECT_FALSE(seen.empty());
  // The handler refers to locals of this test, so the client is stopped before they go out of
  // scope.
  runTask(client->dispose());
}

TEST(ProjectServerTcpClient, RefusedConnectionGivesErrorWithItsText) {
  int port = 0;
  ::close(testing::boundLoopbackSocket(1, port));  // a port nobody listens on
  auto client = ProjectServerTcpClient::create("127.0.0.1", port);
  // A failed connect ends the task normally. The outcome is read from status() and detail(), not
  // from an exception.
  runTask(client->connect(false));
  EXPECT_EQ(client->status(), ServerConnectionStatus::error);
  ASSERT_TRUE(client->detail());
  EXPECT_NE(client->detail()->find("Connection refused"), std::string::npos) << *client->detail();
}

TEST(ProjectServerTcpClient, AnUnansweredConnectGivesUpAtItsLimit) {
  // Set before the client exists, so the 300 ms limit applies to its first attempt. The bound of
  // five seconds below leaves room for a slow machine while still catching a limit that is
  // ignored.
  ScopedEnv env("QEN_R_PROJECT_SERVER_CONNECT_TIMEOUT_MS", "300");
  testing::UnansweredPort silent;
  auto client = ProjectServerTcpClient::create("127.0.0.1", silent.port());
  auto started = std::chrono::steady_clock::now();
  runTask(client->connect(false));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(client->status(), ServerConnectionStatus::error);
  ASSERT_TRUE(client->detail());
  EXPECT_NE(client->detail()->find("timed out"), std::string::npos) << *client->detail();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ProjectServerTcpClient, RequestUpdateConnectsFirstWhenThereIsNoConnection) {
  LoopbackServer server;
  // The number is noted while the server is listening, because the client must try the same port
  // before and after the restart.
  int port = server.port();
  server.stop();
  auto client = ProjectServerTcpClient::create("127.0.0.1", port);
  // Without automatic reconnecting, the later connection can be credited to requestUpdate alone.
  runTask(client->connect(false));
  ASSERT_EQ(client->status(), ServerConnectionStatus::error);
  server.restart();
  runTask(client->requestUpdate());
  EXPECT_EQ(client->status(), ServerConnectionStatus::connected);
  ASSERT_TRUE(runUntil([&] { return server.lines().size() == 1; }));
  runTask(client->dispose());
}

TEST(ProjectServerTcpClient, ReconnectsAfterTheServerRestarts) {
  ScopedEnv env("QEN_R_PROJECT_SERVER_RECONNECT_MS", "100");
  Connected peer(true);
  peer.server.stop();
  // The server is started again after the client has noticed the loss, so the later waits cannot
  // be met by the old connection.
  ASSERT_TRUE(runUntil([&] { return peer.client->status() != ServerConnectionStatus::connected; }));
  peer.server.restart();
  ASSERT_TRUE(runUntil([&] { return peer.server.open() == 1; }));
  ASSERT_TRUE(runUntil([&] { return peer.client->status() == ServerConnectionStatus::connected; }));
  // One connection came from the harness and one from the retry; more would mean that attempts
  // overlap.
  EXPECT_EQ(peer.server.accepted(), 2u);
  peer.sendChunks({hallList + "\n"});
  EXPECT_EQ(peer.lists, std::vector<List>{hall});
}

TEST(ProjectServerTcpClient, PeerCloseGivesDisconnected) {
  Connected peer(false);
  qen::testing::captureStderr();
  peer.server.closeConnections();
  // A close by the peer ends in disconnected with no detail, whereas a refused connection ends in
  // error with a text. No retry is asked for, so this status stays to be seen.
  ASSERT_TRUE(runUntil([&] { return peer.client->status() == ServerConnectionStatus::disconnected; }));
  std::string log = qen::testing::capturedStderr();
  EXPECT_NE(log.find("[TCP client] disconnected 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(peer.client->detail(), std::nullopt);
}

TEST(ProjectServerTcpClient, AfterDisposeNothingChanges) {
  ScopedEnv env("QEN_R_PROJECT_SERVER_RECONNECT_MS", "50");
  Connected peer(true);
  // Notifications from the connect may still be queued; they have to run before the count is
  // taken, or they would look like changes after the dispose.
  settle();
  int changes = peer.changes;
  runTask(peer.client->dispose());
  peer.server.send(hallList + "\n");
  peer.server.closeConnections();
  peer.server.stop();
  // The condition cannot be met, so this turns the loop for the full 300 ms, which is six periods
  // of 50 ms.
  runUntil([] { return false; }, 300);  // several reconnect periods pass
  EXPECT_EQ(peer.client->status(), ServerConnectionStatus::connected) << "disposed in whatever status it had";
  EXPECT_EQ(peer.changes, changes);
  EXPECT_TRUE(peer.lists.empty());
  // The harness destructor will dispose the client once more after this, so dispose() has to
  // accept a repeated call.
  runTask(peer.client->connect(true));
  EXPECT_EQ(peer.client->status(), ServerConnectionStatus::connected) << "a disposed client never connects again";
}

TEST(ProjectServerTcpClient, OversizedMessageResetsTheConnection) {
  ScopedEnv env("QEN_R_PROJECT_SERVER_RECONNECT_MS", "50");
  Connected peer(true);
  // The string is left open and the text exceeds the limit by the length of its opening part, so
  // no complete object can be cut from it.
  std::string huge = R"({"type":"projects","projects":[{"project":")" +
                     std::string(ProjectServerTcpClient::maxPendingBytes, 'x');
  qen::testing::captureStderr();
  // Sent directly, because sendChunks would wait for every byte to be read, and the client may
  // give up before that.
  peer.server.send(huge);
  ASSERT_TRUE(runUntil([&] { return peer.client->status() == ServerConnectionStatus::error; }, 20000));
  std::string log = qen::testing::capturedStderr();
  // The loop is not turned between seeing the error and reading these values, as the retry after
  // 50 ms would soon change the state.
  EXPECT_EQ(peer.client->detail(), "message too large");
  EXPECT_TRUE(peer.client->pendingText().empty());
  EXPECT_NE(log.find("without a complete message; connection reset"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return peer.server.accepted() == 2; }));
  ASSERT_TRUE(runUntil([&] { return peer.client->status() == ServerConnectionStatus::connected; }));
}

TEST(ProjectServerTcpClient, LongListsAreCut) {
  Connected peer;
  std::string list = R"({"type":"projects","projects":[)";
  // The comparison includes the limit itself, giving maxEntries + 1 entries, the smallest list
  // that has to be cut. With a limit of 3, say, it would write p0 to p3 and keep three.
  for (size_t i = 0; i <= ProjectServerTcpClient::maxEntries; ++i)
    list += (i ? "," : "") + std::string(R"({"project":"p)") + std::to_string(i) + R"(.vesk"})";
  list += "]}\n";
  qen::testing::captureStderr();
  peer.sendChunks({list});
  // A list this long is decoded off the main loop: it comes a little later.
  runUntil([&] { return !peer.lists.empty(); });
  qen::testing::capturedStderr();
  // The surplus is dropped but the list is still reported, and as a single report rather than in
  // parts.
  ASSERT_EQ(peer.lists.size(), 1u);
  EXPECT_EQ(peer.lists[0].size(), ProjectServerTcpClient::maxEntries);
}

}  // namespace
}  // namespace qen
