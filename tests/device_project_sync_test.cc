/*
 * Drives the sync that compares a server's project list with the stored selection and, when the
 * digests differ, fetches the file, records it and asks for it to be opened. Tests store a
 * selection, then hand a list over directly or through a real registry, and pump the main loop
 * until the sync is idle. The outcome is read from four places: the captured log, the preferences,
 * the uploads folder and the `opened` list. Log lines are matched word for word, so rewording one
 * in the sync breaks tests here.
 */
#include "services/servers/device_project_sync.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/preferences.h"
#include "services/servers/device_project_store.h"
#include "services/servers/server_password_store.h"
#include "services/platform/ui_dispatch.h"
#include "support/loopback_server.h"
#include "support/main_loop.h"
#include "support/project_server_process.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

using testing::readFile;
using testing::runTask;
using testing::runUntil;
using testing::ScopedEnv;
using testing::SshdFixture;
using testing::TempDir;
using List = std::vector<ServerProjectInfo>;

// Holds no NUL byte, so turning this pointer into a std::string keeps the whole content, and its
// digest is that of the served file.
constexpr const char* hallBytes = "PK\x03\x04 hall, second edition";

std::string md5Of(const std::string& text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  // The digest text belongs to the checksum object, so it has to be copied before the free below.
  // The hex digits come in lower case.
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

std::string upper(std::string text) {
  // The ASCII variant ignores the locale: a digest's a to f change and its decimal digits stay.
  for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
  return text;
}

// Counts matches that do not overlap, because each search resumes after the previous match: "aa"
// is found once in "aaa". `part` must not be empty, or the position would never move on.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A sync on preferences of its own, with the player's folders in a temporary
// place; downloads go to `sftpPort` (set by tests that download).
class DeviceSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // This port stands until sshd() replaces it, so a test that downloads has to call sshd()
    // before it delivers a list.
    env.set("QEN_R_UPLOADS_DIR", uploads())
        .set("QEN_R_SFTP_KNOWN_HOSTS_FILE", home / "data/known_hosts")
        .set("QEN_R_SFTP_PORT", "1");
    g_mkdir_with_parents(uploads().c_str(), 0755);
    // Opening is only recorded, so a test can check both the path and how many times it was asked
    // for.
    sync.setOpenHandler([this](const std::string& path) { opened.push_back(path); });
  }

  std::string uploads() const { return home / "uploads"; }

  // The test's SSH server, started on first use.
  SshdFixture& sshd() {
    // Tests that never download do not pay for a server. The port is set only if the server is
    // available, so callers check available() first and skip otherwise.
    if (!_sshd) {
      _sshd = std::make_unique<SshdFixture>();
      if (_sshd->available()) env.set("QEN_R_SFTP_PORT", std::to_string(_sshd->port()));
    }
    return *_sshd;
  }

  void select(const DeviceProjectSelection& selection) { DeviceProjectStore::save(selection, prefs); }
  std::optional<DeviceProjectSelection> stored() { return DeviceProjectStore::load(prefs); }

  // Hands the list over and runs the main loop until the sync is idle again.
  std::string deliver(const std::string& host, const List& list) {
    // Capturing starts before the list is handed over, so that the sync's first lines are in the
    // log too.
    qen::testing::captureStderr();
    sync.scheduleOnProjectsList(host, list);
    bool idle = runUntil([&] { return sync.idle(); }, 30000);
    bool dispatched = false;
    // Being idle does not prove that callbacks already posted to the main loop have run. This
    // marker is posted after them and waited for, which gives them their turn before the log is
    // taken.
    UiDispatch::onMain([&] { dispatched = true; });
    runUntil([&] { return dispatched; });
    std::string log = qen::testing::capturedStderr();
    // Checked only after the capture has ended, so that a timeout can print the log. An ASSERT
    // would not compile here, since the function returns a value.
    EXPECT_TRUE(idle) << log;
    return log;
  }

  // The order of these members matters: they are built from top to bottom, `prefs` needs the path
  // of `home`, and `sync` is given `prefs`.
  TempDir home;
  ScopedEnv env;
  Preferences prefs{home / "prefs.json"};
  // Credentials by host. The sync's lookup reads this map at the time of the call, so a test may
  // fill it after the fixture is built; a host left out counts as having no credentials.
  std::map<std::string, SavedProjectServer> saved;
  DeviceProjectSync sync{prefs, [this](const std::string& host) -> std::optional<SavedProjectServer> {
                           auto it = saved.find(host);
                           if (it == saved.end()) return std::nullopt;
                           return it->second;
                         }};
  std::vector<std::string> opened;

 private:
  std::unique_ptr<SshdFixture> _sshd;
};

// The whole way: a saved server lists a changed project, the sync downloads
// it over SFTP, checks it, records it and asks for it to be opened.
TEST_F(DeviceSync, AChangedProjectIsDownloadedRecordedAndOpened) {
  if (!sshd().available()) GTEST_SKIP() << sshd().unavailableReason();
  sshd().serve("hall.vesk", hallBytes);
  sshd().serve("other.oxel", "other");
  testing::ProjectServerProcess listing(sshd().visuals());
  env.set("QEN_R_PROJECT_SERVER_PORT", std::to_string(listing.port()));
  ServerPasswordStore passwords(home / "data/server_passwords.json", false);
  // Lists take the real route here, from the listing process through the registry into the sync,
  // instead of through deliver().
  ProjectServerRegistry registry(prefs, passwords, [this](const std::string& host, List list) {
    sync.scheduleOnProjectsList(host, std::move(list));
  });
  // The recorded digest belongs to other bytes than those served, and the uploads folder is empty.
  // That is why the log line below says local=missing although a digest is stored.
  select(DeviceProjectSelection::server("127.0.0.1", "hall.vesk", md5Of("first edition")));
  saved["127.0.0.1"] = {"127.0.0.1", SshdFixture::user, SshdFixture::password};

  qen::testing::captureStderr();
  runTask(registry.addServer("127.0.0.1", SshdFixture::user, SshdFixture::password));
  // The file, the stored digest and the log are all checked right after this wait, so the sync
  // must have finished them by the time it asks for opening.
  ASSERT_TRUE(runUntil([&] { return opened.size() == 1; }, 30000));
  std::string log = qen::testing::capturedStderr();

  std::string path = uploads() + "/hall.vesk";
  EXPECT_EQ(opened[0], path);
  EXPECT_EQ(readFile(path), hallBytes);
  EXPECT_EQ(stored(), DeviceProjectSelection::server("127.0.0.1", "hall.vesk", md5Of(hallBytes)));
  EXPECT_NE(log.find("[device-sync] updating hall.vesk from 127.0.0.1 (local=missing, remote=" + md5Of(hallBytes) +
                     ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[SFTP] saved " + path + " from 127.0.0.1/com/visuals/hall.vesk"), std::string::npos) << log;
  EXPECT_EQ(log.find(SshdFixture::password), std::string::npos) << "the password is never logged";
  EXPECT_EQ(readFile(home / "prefs.json").find(SshdFixture::password), std::string::npos);

  // The next list with the same digest changes nothing.
  qen::testing::captureStderr();
  runTask(registry.sessionFor("127.0.0.1")->client->requestUpdate());
  // The list arrives some time after the request. Waiting for idle alone would succeed at once,
  // before the sync had seen anything, so the busy state is awaited first.
  ASSERT_TRUE(runUntil([&] { return !sync.idle(); }));
  ASSERT_TRUE(runUntil([&] { return sync.idle(); }));
  log = qen::testing::capturedStderr();
  EXPECT_NE(log.find("[device-sync] hall.vesk already at remote md5 on 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(DeviceSync, AKnownDigestInAnotherCaseCausesNoDownload) {
  // No file is in the uploads folder and no credentials are saved: the recorded digest alone has
  // to settle it, with "abcdef" equal to "ABCDEF".
  select(DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "abcdef"));
  std::string log = deliver("10.0.0.5", {{"hall.vesk", "ABCDEF"}});
  EXPECT_NE(log.find("[device-sync] hall.vesk already at remote md5 on 10.0.0.5"), std::string::npos) << log;
  EXPECT_TRUE(opened.empty());
}

TEST_F(DeviceSync, ALocalCopyWithTheListedDigestIsRecordedNotDownloaded) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // sync hashes them.
  std::ofstream(uploads() + "/hall.vesk") << hallBytes;
  select(DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "0000"));
  std::string log = deliver("10.0.0.5", {{"hall.vesk", upper(md5Of(hallBytes))}});
  EXPECT_NE(log.find("[device-sync] hall.vesk up to date on 10.0.0.5"), std::string::npos) << log;
  // The digest is stored as the server spelled it, in upper case, not as the lower-case text
  // computed from the file.
  EXPECT_EQ(stored(), DeviceProjectSelection::server("10.0.0.5", "hall.vesk", upper(md5Of(hallBytes))));
  EXPECT_TRUE(opened.empty());
}

TEST_F(DeviceSync, ADigestMismatchIsReportedAndKeepsTheEarlierCopy) {
  if (!sshd().available()) GTEST_SKIP() << sshd().unavailableReason();
  sshd().serve("hall.vesk", hallBytes);
  std::ofstream(uploads() + "/hall.vesk") << "first edition";
  saved["127.0.0.1"] = {"127.0.0.1", SshdFixture::user, SshdFixture::password};
  auto selection = DeviceProjectSelection::server("127.0.0.1", "hall.vesk", md5Of("first edition"));
  select(selection);
  // As long as a real MD5 text but equal to neither the served nor the local bytes, so the
  // download starts and then fails its check.
  std::string wrong(32, 'f');
  std::string log = deliver("127.0.0.1", {{"hall.vesk", wrong}});
  EXPECT_NE(log.find("[device-sync] failed for hall.vesk on 127.0.0.1: Checksum mismatch for hall.vesk (expected " +
                     wrong + ", got " + md5Of(hallBytes) + ")"),
            std::string::npos)
      << log;
  // The earlier bytes must survive under the same name, so a download may not replace them before
  // its digest has been checked.
  EXPECT_EQ(readFile(uploads() + "/hall.vesk"), "first edition");
  EXPECT_EQ(stored(), selection);
  EXPECT_TRUE(opened.empty());
}

TEST_F(DeviceSync, AMissingLocalSelectionIsDownloadedAndBecomesTheNewLocalFile) {
  if (!sshd().available()) GTEST_SKIP() << sshd().unavailableReason();
  sshd().serve("hall.vesk", hallBytes);
  saved["127.0.0.1"] = {"127.0.0.1", SshdFixture::user, SshdFixture::password};
  select(DeviceProjectSelection::local(home / "gone/hall.vesk"));
  // A local selection has no server name, so the file name of its path is looked up in the list.
  // The unrelated first entry shows that the match goes by name and not by position.
  std::string log = deliver("127.0.0.1", {{"other.vesk", "11"}, {"hall.vesk", md5Of(hallBytes)}});
  std::string path = uploads() + "/hall.vesk";
  // The selection stays a local one and only its path moves, from the missing folder to the
  // uploads folder.
  EXPECT_EQ(stored(), DeviceProjectSelection::local(path));
  ASSERT_EQ(opened, std::vector<std::string>{path}) << log;
  EXPECT_EQ(readFile(path), hallBytes);
}

TEST_F(DeviceSync, OnlyTheLastOfQuickListsIsChecked) {
  select(DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "cc"));
  qen::testing::captureStderr();
  // The main loop does not run between these three calls, so each list replaces the one before.
  // Only "CC" equals the stored "cc"; a check of "aa" or "bb" would add a second log line.
  sync.scheduleOnProjectsList("10.0.0.5", {{"hall.vesk", "aa"}});
  sync.scheduleOnProjectsList("10.0.0.5", {{"hall.vesk", "bb"}});
  sync.scheduleOnProjectsList("10.0.0.5", {{"hall.vesk", "CC"}});
  ASSERT_TRUE(runUntil([&] { return sync.idle(); }));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(count(log, "[device-sync] "), 1u) << log;
  EXPECT_NE(log.find("[device-sync] hall.vesk already at remote md5 on 10.0.0.5"), std::string::npos) << log;
}

struct QuietCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters and
  // digits.
  const char* name;
  const char* stored;  // JSON text of the stored selection, or "" for none
  const char* host;
  List list;
  const char* logLine;  // the one line expected, or "" for none
};

class DeviceSyncQuiet : public DeviceSync, public ::testing::WithParamInterface<QuietCase> {};

// Lists that must change nothing: nothing stored, a name not listed, another
// server's list for a server selection, a server without saved credentials.
TEST_P(DeviceSyncQuiet, ChangesNothing) {
  const auto& c = GetParam();
  // Written as raw text, not through select(), so that a case can store broken JSON. An empty text
  // leaves the key unset.
  if (*c.stored) prefs.setString(DeviceProjectStore::key, c.stored);
  // The file is compared as a whole, so even a newly recorded digest would count as a change.
  std::string before = readFile(home / "prefs.json");
  std::string log = deliver(c.host, c.list);
  EXPECT_EQ(count(log, "[device-sync] "), *c.logLine ? 1u : 0u) << log;
  if (*c.logLine) EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  EXPECT_EQ(readFile(home / "prefs.json"), before);
  EXPECT_TRUE(opened.empty());
}

// "Hall.vesk" does not match "hall.vesk": project names are compared with their case, unlike
// digests. Only the case without credentials gets far enough to log a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSyncQuiet,
    ::testing::Values(
        QuietCase{"NothingSelected", "", "10.0.0.5", {{"hall.vesk", "aa"}}, ""},
        QuietCase{"UnreadableSelection", "{broken", "10.0.0.5", {{"hall.vesk", "aa"}}, ""},
        QuietCase{"NameNotListed", R"({"serverHost":"10.0.0.5","serverProjectName":"hall.vesk"})", "10.0.0.5",
                  {{"Hall.vesk", "aa"}, {"bar.vesk", "bb"}}, ""},
        QuietCase{"AnotherServersList", R"({"serverHost":"10.0.0.5","serverProjectName":"hall.vesk"})", "10.0.0.6",
                  {{"hall.vesk", "aa"}}, ""},
        QuietCase{"NoCredentials", R"({"serverHost":"10.0.0.5","serverProjectName":"hall.vesk"})", "10.0.0.5",
                  {{"hall.vesk", "aa"}}, "[device-sync] no credentials for 10.0.0.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A local selection's recorded digest is not read back, so its file is hashed
// again on every list (and found up to date every time).
TEST_F(DeviceSync, ALocalSelectionIsHashedOnEveryList) {
  std::string path = uploads() + "/mine.vesk";
  std::ofstream(path) << hallBytes;
  select(DeviceProjectSelection::local(path));
  for (int round = 0; round < 2; ++round) {
    std::string log = deliver("10.0.0.5", {{"mine.vesk", md5Of(hallBytes)}});
    // Had the digest recorded in the first round been read back, the second round would say
    // "already at remote md5" instead.
    EXPECT_NE(log.find("[device-sync] mine.vesk up to date on 10.0.0.5"), std::string::npos) << log;
  }
  // The raw preference text is compared because the digest is written there, though a load does
  // not return it.
  EXPECT_EQ(prefs.getString(DeviceProjectStore::key),
            DeviceProjectSelection::local(path, md5Of(hallBytes)).toJson().dump());
}

// While a download from a host runs, lists from that host are dropped.
TEST_F(DeviceSync, OneDownloadPerHostAtATime) {
  testing::SilentListener silent;  // the download hangs until its time limit
  env.set("QEN_R_SFTP_PORT", std::to_string(silent.port())).set("QEN_R_SFTP_CONNECT_TIMEOUT_S", "2");
  // Any credentials will do, since the listener never answers; without an entry the sync would
  // stop before it connects.
  saved["127.0.0.1"] = {"127.0.0.1", "u", "p"};
  select(DeviceProjectSelection::server("127.0.0.1", "hall.vesk", "aa"));
  qen::testing::captureStderr();
  sync.scheduleOnProjectsList("127.0.0.1", {{"hall.vesk", "bb"}});
  ASSERT_TRUE(runUntil([&] { return sync.inProgress("127.0.0.1"); }));
  sync.scheduleOnProjectsList("127.0.0.1", {{"hall.vesk", "cc"}});
  // Once no list is pending, the second one has been dealt with. The first download must still be
  // running at that point, so this has to happen within the two-second connect limit.
  ASSERT_TRUE(runUntil([&] { return !sync.listPending("127.0.0.1"); }));
  EXPECT_TRUE(sync.inProgress("127.0.0.1")) << "the second list came while the download ran";
  ASSERT_TRUE(runUntil([&] { return sync.idle(); }, 20000));
  std::string log = qen::testing::capturedStderr();
  // One "updating" line for two lists with different digests proves that "cc" was dropped and not
  // kept for later.
  EXPECT_EQ(count(log, "[device-sync] updating"), 1u) << log;
  EXPECT_NE(log.find("[device-sync] failed for hall.vesk on 127.0.0.1: 127.0.0.1: Timeout connecting to 127.0.0.1"),
            std::string::npos)
      << log;
  EXPECT_FALSE(sync.inProgress("127.0.0.1"));
}

}  // namespace
}  // namespace qen
