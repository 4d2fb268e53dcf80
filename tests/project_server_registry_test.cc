/*
 * Checks that saved project servers, their passwords and their live clients stay in step, using
 * real files in a temporary folder and loopback addresses. The registry tests build a
 * RegistryHarness and compare the registry in memory with the stored JSON text and the password
 * file. Tasks are driven to their end by runTask, while effects that arrive later on the main loop
 * are awaited with runUntil. Calling open() again on a harness stands for a new run on the same
 * files. The two ServerPasswordStore tests use that store alone, one with the keyring allowed and
 * one without.
 */
#include "services/servers/project_server_registry.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/preferences.h"
#include "services/servers/server_password_store.h"
#include "support/loopback_server.h"
#include "support/main_loop.h"
#include "support/project_server_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

using testing::readFile;
using testing::runTask;
using testing::runUntil;
using testing::ScopedEnv;
using testing::TempDir;
using List = std::vector<ServerProjectInfo>;

std::string md5Of(const std::string& text) {
  // The hex string belongs to the checksum object, so it has to be copied into `hex` before
  // g_checksum_free releases it.
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

int closedPort() {
  // The bound socket tells which port the system picked, and closing it frees the number again, so
  // a connection there is refused quickly instead of hanging.
  int port = 0;
  ::close(testing::boundLoopbackSocket(1, port));
  return port;
}

// A registry on stores of its own in a temporary folder; the servers it
// connects to listen on `port` (by default one where nobody listens).
struct RegistryHarness {
  // The paths below are built from `home`, so it has to stay the first member. The stores are
  // declared before the registry that is built on them.
  TempDir home;
  ScopedEnv env;
  // Left changeable on purpose of use: a test can point it at another file and call open() again
  // to get stores on that file.
  std::string prefsPath = home / "prefs/preferences.json";
  std::string passwordsPath = home / "data/server_passwords.json";
  std::unique_ptr<Preferences> preferences;
  std::unique_ptr<ServerPasswordStore> passwords;
  std::unique_ptr<ProjectServerRegistry> registry;
  // Each entry pairs a host with one list it reported, in order of arrival. Neither this nor
  // `notified` is cleared by open(), so counts run on over a simulated new run.
  std::vector<std::pair<std::string, List>> lists;
  int notified = 0;

  // The default argument is evaluated per call, so each harness gets a port of its own. With
  // nullopt the servers key is not written at all, which differs from storing an empty text.
  explicit RegistryHarness(int port = closedPort(), std::optional<std::string> storedServers = std::nullopt) {
    env.set("QEN_R_PROJECT_SERVER_PORT", std::to_string(port))
        .set("QEN_R_PROJECT_SERVER_RECONNECT_MS", "60000")
        .unset("QEN_R_PROJECT_SERVER_DEFAULT_PASSWORD");
    // A short-lived Preferences writes the text first, so that the instance made by open() finds
    // it in the file like data from an earlier run.
    if (storedServers) Preferences(prefsPath).setString(ProjectServerRegistry::serversKey, *storedServers);
    open();
  }
  // The callbacks write to `lists` and `notified`, which are declared after the registry and would
  // be destroyed before it. Resetting the registry first keeps them alive for as long as it
  // exists.
  ~RegistryHarness() { registry.reset(); }

  // A registry as a new run of the player makes it, on the same stores.
  void open() {
    // The old registry was built on the objects that the next two lines replace, so it has to go
    // before they do.
    registry.reset();
    preferences = std::make_unique<Preferences>(prefsPath);
    // With false the store leaves the keyring out, so the tests can read every password back from
    // the file at passwordsPath.
    passwords = std::make_unique<ServerPasswordStore>(passwordsPath, false);
    registry = std::make_unique<ProjectServerRegistry>(
        *preferences, *passwords,
        [this](const std::string& host, List list) { lists.emplace_back(host, std::move(list)); });
    registry->addListener([this] { ++notified; });
  }

  // The marker separates a key that was never written from one that holds an empty text.
  std::string stored() const { return preferences->getString(ProjectServerRegistry::serversKey).value_or("<none>"); }
};

TEST(ProjectServerRegistry, ASavedServerConnectsAndListsItsProjects) {
  TempDir folder;
  folder.write("hall.vesk", "hall v1");
  // The upper-case ending checks that project files are recognised whatever their case. The name
  // also fixes the order expected below, where "B.OXEL" comes before "hall.vesk" and "readme.txt"
  // is left out.
  folder.write("B.OXEL", "bar");
  folder.write("readme.txt", "not a project");
  testing::ProjectServerProcess server(folder.path());
  RegistryHarness h(server.port(), R"([{"host":"127.0.0.1","login":"qentest"}])");
  // Replaces the harness's 60000 before the load starts the client. The restart step below depends
  // on a retry after 100 ms rather than after a minute.
  h.env.set("QEN_R_PROJECT_SERVER_RECONNECT_MS", "100");

  qen::testing::captureStderr();
  runTask(h.registry->ensureLoaded());
  auto session = h.registry->sessionFor("127.0.0.1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->client->status(), ServerConnectionStatus::connected);
  EXPECT_GE(h.notified, 1);
  ASSERT_TRUE(runUntil([&] { return !h.lists.empty(); }));
  List expected{{"B.OXEL", md5Of("bar")}, {"hall.vesk", md5Of("hall v1")}};
  EXPECT_EQ(h.lists[0], (std::pair<std::string, List>("127.0.0.1", expected)));
  // Both arguments are trimmed before the comparison, so padded text finds the same entry.
  EXPECT_EQ(h.registry->projectOnHost(" 127.0.0.1 ", " hall.vesk "), expected[1]);
  // The count is taken after the list callback has run, so the wait that follows needs one more
  // notification and cannot be met by those of the connect.
  int before = h.notified;
  ASSERT_TRUE(runUntil([&] { return h.notified > before; })) << "a list tells the listeners";

  // A changed file reaches the player unasked.
  folder.write("hall.vesk", "hall v2");
  ASSERT_TRUE(runUntil([&] { return h.lists.size() == 2; }));
  EXPECT_EQ(h.registry->projectOnHost("127.0.0.1", "hall.vesk")->md5, md5Of("hall v2"));

  // A restarted server is found again; the next update request brings its list.
  server.restart();
  // The loss has to be seen first. Without this wait the next one would pass at once on the status
  // of the old connection.
  ASSERT_TRUE(runUntil([&] { return session->client->status() != ServerConnectionStatus::connected; }));
  ASSERT_TRUE(runUntil([&] { return session->client->status() == ServerConnectionStatus::connected; }));
  runTask(session->client->requestUpdate());
  // The first list came with the connect, the second with the changed file, and this third one
  // with the explicit request.
  ASSERT_TRUE(runUntil([&] { return h.lists.size() == 3; }));
  std::string log = qen::testing::capturedStderr();
  EXPECT_NE(log.find("[TCP client] disconnected 127.0.0.1"), std::string::npos) << log;
}

TEST(ProjectServerRegistry, AddingTrimsTheHostAndReplacesAnEarlierRecord) {
  RegistryHarness h;
  qen::testing::captureStderr();
  runTask(h.registry->addServer(" 127.0.0.2 ", "admin", "first-secret"));
  // The host loses its tab and so matches the earlier record, which is replaced rather than joined
  // by a second one. The password keeps its outer spaces, as they may be part of it.
  runTask(h.registry->addServer("127.0.0.2\t", "other", " second secret "));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(h.registry->servers(), (std::vector<SavedProjectServer>{{"127.0.0.2", "other", " second secret "}}));
  EXPECT_EQ(h.stored(), R"([{"host":"127.0.0.2","login":"other"}])");
  EXPECT_EQ(runTask(ProjectServerRegistry::lastIp(*h.preferences)), "127.0.0.2");
  ASSERT_TRUE(h.registry->sessionFor("127.0.0.2"));
  // Unlike configFor on the next line, sessionFor takes the host exactly as given and finds
  // nothing for a padded one.
  EXPECT_FALSE(h.registry->sessionFor(" 127.0.0.2"));
  EXPECT_EQ(h.registry->configFor(" 127.0.0.2 ")->login, "other");

  // The password lives in its own file, readable by the user alone.
  struct stat st {};
  ASSERT_EQ(::stat(h.passwordsPath.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: 0600 is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(readFile(h.passwordsPath)), Json::parse(R"({"127.0.0.2":" second secret "})"));
  // The second text is searched without its outer spaces, so a trimmed copy would be found as well
  // as an exact one.
  for (const char* secret : {"first-secret", "second secret"}) {
    EXPECT_EQ(readFile(h.prefsPath).find(secret), std::string::npos) << readFile(h.prefsPath);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }

  // The next run finds the server with its password.
  h.open();
  runTask(h.registry->ensureLoaded());
  EXPECT_EQ(h.registry->configFor("127.0.0.2")->password, " second secret ");
}

// The host is empty once trimmed, and the call ends without an exception and without creating the
// servers key.
TEST(ProjectServerRegistry, ABlankHostIsNotAdded) {
  RegistryHarness h;
  runTask(h.registry->addServer("   ", "root", "pw"));
  EXPECT_TRUE(h.registry->servers().empty());
  EXPECT_EQ(h.stored(), "<none>");
}

// One stored text and the servers a load must make of it, in order. `name` becomes the test's
// suffix.
struct ReadingCase {
  const char* name;
  const char* stored;
  std::vector<SavedProjectServer> servers;
};

class ProjectServerRecords : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ProjectServerRecords, ReadWithTheirDefaults) {
  const auto& c = GetParam();
  RegistryHarness h(closedPort(), c.stored);
  qen::testing::captureStderr();
  runTask(h.registry->ensureLoaded());
  qen::testing::capturedStderr();
  EXPECT_EQ(h.registry->servers(), c.servers);
  EXPECT_EQ(h.stored(), c.stored) << "loading never rewrites the stored text";
  // Listeners are told even when the load yields no servers, as in the "NotJson" and "Empty"
  // cases.
  EXPECT_GE(h.notified, 1);
  for (const auto& server : c.servers) EXPECT_TRUE(h.registry->sessionFor(server.host));
}

// Missing and null members both get the defaults. An entry that is no object or has no usable host
// is skipped by itself: of the five entries in "OrderKeptBadEntriesSkipped" two remain. A member
// of the wrong type is stricter and empties the whole list, so in "MemberNotText" the login 5 also
// costs the sound entry before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectServerRecords,
    ::testing::Values(
        ReadingCase{"NoLoginNoPassword", R"([{"host":"127.0.0.2"}])", {{"127.0.0.2", "root", "mizdoruk"}}},
        ReadingCase{"NullMembers", R"([{"host":"127.0.0.2","login":null,"password":null}])",
                    {{"127.0.0.2", "root", "mizdoruk"}}},
        ReadingCase{"OldClearTextPassword", R"([{"host":"127.0.0.2","login":"u","password":"old"}])",
                    {{"127.0.0.2", "u", "old"}}},
        ReadingCase{"OrderKeptBadEntriesSkipped",
                    R"([{"host":"127.0.0.3","login":"a"},1,{"host":""},{},{"host":" 127.0.0.2 "}])",
                    {{"127.0.0.3", "a", "mizdoruk"}, {"127.0.0.2", "root", "mizdoruk"}}},
        ReadingCase{"NotJson", "not json", {}},
        ReadingCase{"NotAnArray", R"({"host":"127.0.0.2"})", {}},
        ReadingCase{"MemberNotText", R"([{"host":"127.0.0.3"},{"host":"127.0.0.2","login":5}])", {}},
        ReadingCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectServerRegistry, TheDefaultPasswordIsASetting) {
  RegistryHarness h(closedPort(), R"([{"host":"127.0.0.2"}])");
  // The harness unsets this variable while it is built, so it is set afterwards and before the
  // load that needs it.
  h.env.set("QEN_R_PROJECT_SERVER_DEFAULT_PASSWORD", "site-preset");
  runTask(h.registry->ensureLoaded());
  EXPECT_EQ(h.registry->configFor("127.0.0.2")->password, "site-preset");
}

TEST(ProjectServerRegistry, AnOldClearTextPasswordLeavesTheRecordAtTheNextChange) {
  RegistryHarness h(closedPort(), R"([{"host":"127.0.0.2","login":"u","password":"old-secret"}])");
  runTask(h.registry->ensureLoaded());
  // Loading leaves the stored text alone, so the old password moves only when a change rewrites
  // the list. Adding an unrelated server is enough: both records are written without passwords,
  // and both passwords land in the private file.
  runTask(h.registry->addServer("127.0.0.3", "v", "new-secret"));
  EXPECT_EQ(h.stored(), R"([{"host":"127.0.0.2","login":"u"},{"host":"127.0.0.3","login":"v"}])");
  EXPECT_EQ(readFile(h.prefsPath).find("old-secret"), std::string::npos);
  EXPECT_EQ(Json::parse(readFile(h.passwordsPath)),
            Json::parse(R"({"127.0.0.2":"old-secret","127.0.0.3":"new-secret"})"));
}

TEST(ProjectServerRegistry, AnUnreadableListIsReplacedByTheNextAdd) {
  RegistryHarness h(closedPort(), "[broken");
  // A text that does not parse loads as an empty list without an exception, and the add then
  // writes a complete new list over it.
  runTask(h.registry->ensureLoaded());
  EXPECT_TRUE(h.registry->servers().empty());
  runTask(h.registry->addServer("127.0.0.2", "root", "pw"));
  EXPECT_EQ(h.stored(), R"([{"host":"127.0.0.2","login":"root"}])");
}

TEST(ProjectServerRegistry, RemovingStopsTheClientAndForgetsThePassword) {
  RegistryHarness h;
  runTask(h.registry->addServer("127.0.0.2", "root", "pw-2"));
  runTask(h.registry->addServer("127.0.0.3", "root", "pw-3"));
  // Holding the client here keeps it alive after the registry drops its session, so that
  // disposed() can still be asked.
  auto client = h.registry->sessionFor("127.0.0.2")->client;
  int before = h.notified;
  runTask(h.registry->removeServer(" 127.0.0.2 "));
  EXPECT_TRUE(client->disposed());
  EXPECT_FALSE(h.registry->sessionFor("127.0.0.2"));
  EXPECT_FALSE(h.registry->configFor("127.0.0.2"));
  EXPECT_EQ(h.stored(), R"([{"host":"127.0.0.3","login":"root"}])");
  EXPECT_EQ(Json::parse(readFile(h.passwordsPath)), Json::parse(R"({"127.0.0.3":"pw-3"})"));
  EXPECT_GT(h.notified, before);
}

TEST(ProjectServerRegistry, RemovingAnUnsavedHostStillPersistsAndTells) {
  RegistryHarness h;
  runTask(h.registry->ensureLoaded());
  EXPECT_EQ(h.notified, 1) << "the load tells the listeners";
  runTask(h.registry->removeServer("10.9.9.9"));
  // Nothing was stored before, so "[]" proves that the removal wrote the list although no record
  // matched. The exact count of 2 below shows one notification for the load and one for the
  // removal.
  EXPECT_EQ(h.stored(), "[]");
  EXPECT_EQ(h.notified, 2);
}

TEST(ProjectServerRegistry, ProjectOnHostWithoutSessionOrNameGivesNone) {
  testing::LoopbackServer server;
  RegistryHarness h(server.port());
  runTask(h.registry->addServer("127.0.0.1", "root", "pw"));
  // The request line shows that the connection is up in both directions; a list sent earlier could
  // have had no connection to travel on.
  ASSERT_TRUE(runUntil([&] { return server.lines().size() == 1; })) << "the new client asks for the list";
  server.send(R"({"type":"projects","projects":[{"project":"hall.vesk","md5":"ab"}]})"
              "\n");
  ASSERT_TRUE(runUntil([&] { return h.lists.size() == 1; }));
  EXPECT_EQ(h.registry->projectOnHost("127.0.0.1", "hall.vesk"), (ServerProjectInfo{"hall.vesk", "ab"}));
  EXPECT_FALSE(h.registry->projectOnHost("127.0.0.1", "Hall.vesk")) << "names are compared exactly";
  EXPECT_FALSE(h.registry->projectOnHost("127.0.0.9", "hall.vesk"));
}

TEST(ProjectServerRegistry, PreviewClientsAreNeitherKeptNorWired) {
  RegistryHarness h;
  // The host is trimmed as for saved servers, but no session is made and both handlers stay empty,
  // so what a preview client reports does not reach the registry's listeners.
  auto preview = h.registry->createPreviewClient(" 127.0.0.5 ");
  EXPECT_EQ(preview->host(), "127.0.0.5");
  EXPECT_FALSE(h.registry->sessionFor("127.0.0.5"));
  EXPECT_FALSE(preview->onChanged);
  EXPECT_FALSE(preview->onProjects);
}

// Where no Secret Service answers (a kiosk without a keyring daemon), the
// first attempt fails fast and every password goes to the private file.
TEST(ServerPasswordStore, WithoutASecretServiceThePasswordsGoToThePrivateFile) {
  TempDir home;
  ScopedEnv env;
  // The bus address names a socket path inside the fresh folder where nothing listens, and without
  // DISPLAY no bus can be found through the X session either.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus").unset("DISPLAY");
  ServerPasswordStore store(home / "data/server_passwords.json", true);
  // Building the store does not contact the keyring; the state changes to unavailable with the
  // first use below.
  EXPECT_EQ(store.keyring(), ServerPasswordStore::Keyring::untried);
  qen::testing::captureStderr();
  auto started = std::chrono::steady_clock::now();
  runTask(store.save("10.0.0.5", "kiosk-secret"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(runTask(store.lookup("10.0.0.5")), "kiosk-secret");
  EXPECT_EQ(runTask(store.lookup("10.0.0.6")), std::nullopt);
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(store.keyring(), ServerPasswordStore::Keyring::unavailable);
  EXPECT_NE(log.find("[TCP client] no Secret Service"), std::string::npos) << log;
  EXPECT_EQ(log.find("kiosk-secret"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(store.filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  runTask(store.forget("10.0.0.5"));
  EXPECT_EQ(runTask(store.lookup("10.0.0.5")), std::nullopt);
}

TEST(ServerPasswordStore, AnUnreadableFileCountsAsEmpty) {
  TempDir home;
  std::string path = home.write("server_passwords.json", "{broken");
  ServerPasswordStore store(path, false);
  qen::testing::captureStderr();
  EXPECT_EQ(runTask(store.lookup("10.0.0.5")), std::nullopt);
  // The broken content is treated as no passwords, so this save replaces the file with one valid
  // object instead of failing.
  runTask(store.save("10.0.0.5", "pw"));
  qen::testing::capturedStderr();
  EXPECT_EQ(Json::parse(readFile(path)), Json::parse(R"({"10.0.0.5":"pw"})"));
}

}  // namespace
}  // namespace qen

namespace qen {
namespace {

// The saved servers on a preferences file that can be read but never
// written (the temporary file of a write gets a name longer than a name may
// be; as root, permissions would not stop it).
struct UnsavableCase {
  const char* what;
  // The task it returns is run to its end by runTask, which is also where its exception comes out.
  std::function<Task<void>(ProjectServerRegistry&)> change;
};

class ProjectServerRegistryUnsavable : public ::testing::TestWithParam<UnsavableCase> {};

TEST_P(ProjectServerRegistryUnsavable, AChangeThatCannotBeSavedLeavesServersAndClientsAsTheyWere) {
  RegistryHarness h;
  const std::string stored = R"([{"host":"127.0.0.2","login":"u"}])";
  // The name has 250 + 5 = 255 characters, the usual Linux limit, so the file itself can exist
  // while a longer temporary name beside it cannot. The servers are a JSON text stored as a string
  // inside the JSON file.
  h.prefsPath = h.home.write(std::string(250, 'p') + ".json", Json{{ProjectServerRegistry::serversKey, stored}}.dump());
  h.home.write("data/server_passwords.json", R"({"127.0.0.2":"old-pw"})");
  // The harness already opened its stores on the default path, so they are made anew once both
  // files are in place.
  h.open();
  runTask(h.registry->ensureLoaded());
  const auto before = h.registry->servers();
  ASSERT_EQ(before, (std::vector<SavedProjectServer>{{"127.0.0.2", "u", "old-pw"}}));
  auto client = h.registry->sessionFor("127.0.0.2")->client;
  const std::string file = readFile(h.prefsPath);

  qen::testing::captureStderr();
  EXPECT_THROW(runTask(GetParam().change(*h.registry)), std::exception);
  std::string log = qen::testing::capturedStderr();
  EXPECT_NE(log.find("[qen-r] preferences not saved"), std::string::npos) << log;

  EXPECT_EQ(h.registry->servers(), before) << "the list in memory follows the file";
  ASSERT_TRUE(h.registry->sessionFor("127.0.0.2"));
  // Comparing the pointers shows that the client was kept, not replaced by a new one for the same
  // host.
  EXPECT_EQ(h.registry->sessionFor("127.0.0.2")->client, client);
  EXPECT_FALSE(client->disposed());
  EXPECT_FALSE(h.registry->sessionFor("127.0.0.3"));
  EXPECT_EQ(readFile(h.prefsPath), file);
  // Polled rather than read once, so the file may return to the old password shortly after the
  // exception. It also proves that "pw-3" or "new-pw" does not stay behind.
  EXPECT_TRUE(runUntil([&] {
    return Json::parse(readFile(h.passwordsPath)) == Json::parse(R"({"127.0.0.2":"old-pw"})");
  })) << readFile(h.passwordsPath);
  // A new run finds what was there.
  h.open();
  runTask(h.registry->ensureLoaded());
  EXPECT_EQ(h.registry->servers(), before);
}

// Each change takes its own path to the failed write: a new host by either call, a replaced record
// whose old password must survive, and a removal that must keep the client running.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectServerRegistryUnsavable,
    ::testing::Values(
        UnsavableCase{"AddANewServer", [](ProjectServerRegistry& r) { return r.addServer("127.0.0.3", "v", "pw-3"); }},
        UnsavableCase{"SaveANewServer", [](ProjectServerRegistry& r) { return r.saveServer("127.0.0.3", "v", "pw-3"); }},
        UnsavableCase{"ReplaceAServer",
                      [](ProjectServerRegistry& r) { return r.addServer("127.0.0.2", "other", "new-pw"); }},
        UnsavableCase{"RemoveAServer", [](ProjectServerRegistry& r) { return r.removeServer("127.0.0.2"); }}),
    [](const auto& info) { return std::string(info.param.what); });

// Saving returns once the server is stored, without waiting for it to answer.
TEST(ProjectServerRegistry, SavingAServerDoesNotWaitForItsConnection) {
  RegistryHarness h;
  runTask(h.registry->saveServer(" 127.0.0.2 ", "root", "pw"));
  EXPECT_EQ(h.registry->servers(), (std::vector<SavedProjectServer>{{"127.0.0.2", "root", "pw"}}));
  EXPECT_EQ(h.stored(), R"([{"host":"127.0.0.2","login":"root"}])");
  EXPECT_EQ(runTask(ProjectServerRegistry::lastIp(*h.preferences)), "127.0.0.2");
  // The session may appear after saveServer has returned, so it is awaited, while the list, the
  // stored text and the last address are checked at once.
  ASSERT_TRUE(runUntil([&] { return h.registry->sessionFor("127.0.0.2").has_value(); }));
  EXPECT_GE(h.notified, 1);
}

}  // namespace
}  // namespace qen
