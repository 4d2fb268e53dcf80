#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <string>

#include "core/paths.h"
#include "services/project/project_file_md5.h"
#include "services/servers/project_sftp_download.h"
#include "support/drip_proxy.h"
#include "support/ftp_test_client.h"
#include "support/loopback_server.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

using testing::DripProxy;
using testing::namesIn;
using testing::readFile;
using testing::runTask;
using testing::ScopedEnv;
using testing::SshdFixture;
using testing::TempDir;

constexpr const char* hallBytes = "PK\x03\x04 hall bundle bytes";

std::string md5Of(const std::string& text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
  return text;
}

// The player's folders in a temporary place, downloads from the test server.
class SftpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd.available()) GTEST_SKIP() << sshd.unavailableReason();
    env.set("QEN_R_UPLOADS_DIR", uploads())
        .set("QEN_R_SFTP_KNOWN_HOSTS_FILE", knownHosts())
        .set("QEN_R_SFTP_PORT", std::to_string(sshd.port()));
  }

  std::string uploads() const { return home / "uploads"; }
  std::string knownHosts() const { return home / "data/known_hosts"; }

  std::string download(const std::string& name, std::optional<std::string> md5,
                       const std::string& password = SshdFixture::password) {
    return runTask(ProjectSftpDownload::downloadProject("127.0.0.1", SshdFixture::user, password, name, md5));
  }

  // The message of the download's failure.
  std::string failure(const std::string& name, std::optional<std::string> md5,
                      const std::string& password = SshdFixture::password) {
    try {
      download(name, md5, password);
    } catch (const ProjectSftpException& e) {
      return e.what();
    }
    ADD_FAILURE() << "the download of " << name << " did not fail";
    return "";
  }

  // hall.vesk, its path written to `done` when it arrives: for an owner
  // that may go away first.
  static Task<void> downloadHallInto(std::string& done) {
    done = co_await ProjectSftpDownload::downloadProject("127.0.0.1", SshdFixture::user, SshdFixture::password,
                                                         "hall.vesk", std::nullopt);
  }

  // An abandoned download's worker finishes by itself; the test waits for it
  // (its part file is closed once it has let go) so that the process never
  // ends while the worker still closes its session.
  void expectTheWorkerLetsGo() {
    EXPECT_TRUE(testing::runUntil([&] { return testing::openFilesBelow(uploads()) == 0; }, 20000));
  }

  TempDir home;
  SshdFixture sshd;
  ScopedEnv env;
};

TEST_F(SftpDownload, FetchesTheProjectIntoTheUploadsFolderAndRemembersTheHostKey) {
  sshd.serve("hall.vesk", hallBytes);
  qen::testing::captureStderr();
  std::string path = download(" sub/hall.vesk ", upper(md5Of(hallBytes)));
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(path, uploads() + "/hall.vesk");
  EXPECT_EQ(readFile(path), hallBytes);
  EXPECT_NE(log.find("[SFTP] saved " + path + " from 127.0.0.1/com/visuals/hall.vesk"), std::string::npos) << log;
  EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"}) << "no temporary file is left";
  std::string known = readFile(knownHosts());
  EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(sshd.port())), std::string::npos) << known;
  EXPECT_EQ(log.find(SshdFixture::password), std::string::npos) << "the password is never logged";
}

// Without an expected digest, or with an empty one, nothing is compared; an
// existing file of that name is replaced.
TEST_F(SftpDownload, NoExpectedDigestSkipsTheCheck) {
  sshd.serve("plain.lumoproj", "{}");
  for (std::optional<std::string> md5 : {std::optional<std::string>(), std::optional<std::string>("")}) {
    g_mkdir_with_parents(uploads().c_str(), 0755);
    std::ofstream(uploads() + "/plain.lumoproj") << "older";
    qen::testing::captureStderr();
    EXPECT_EQ(readFile(download("plain.lumoproj", md5)), "{}");
    qen::testing::capturedStderr();
  }
}

TEST_F(SftpDownload, DigestMismatchKeepsTheEarlierCopy) {
  sshd.serve("hall.vesk", hallBytes);
  g_mkdir_with_parents(uploads().c_str(), 0755);
  std::ofstream(uploads() + "/hall.vesk") << "the copy shown until now";
  std::string wrong(32, '0');
  EXPECT_EQ(failure("hall.vesk", wrong),
            "Checksum mismatch for hall.vesk (expected " + wrong + ", got " + md5Of(hallBytes) + ")");
  EXPECT_EQ(readFile(uploads() + "/hall.vesk"), "the copy shown until now");
  EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"});
}

TEST_F(SftpDownload, DigestMismatchWithoutAnEarlierCopyLeavesNoFile) {
  sshd.serve("hall.vesk", hallBytes);
  failure("hall.vesk", "abc");
  EXPECT_TRUE(namesIn(uploads()).empty());
}

// A transfer that breaks off part-way (here: the file outgrows the download
// limit) leaves the earlier copy as it was and no partial file.
TEST_F(SftpDownload, ABrokenTransferKeepsTheEarlierCopy) {
  sshd.serve("hall.vesk", std::string(300 * 1024, 'x'));
  env.set("QEN_R_MAX_DOWNLOAD_BYTES", "100000");
  g_mkdir_with_parents(uploads().c_str(), 0755);
  std::ofstream(uploads() + "/hall.vesk") << "the copy shown until now";
  EXPECT_EQ(failure("hall.vesk", std::nullopt),
            "127.0.0.1: Remote file /com/visuals/hall.vesk is larger than the download limit of 100000 bytes");
  EXPECT_EQ(readFile(uploads() + "/hall.vesk"), "the copy shown until now");
  EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"});
}

// A download whose owner goes away (a closed dialog) leaves no partial file.
TEST_F(SftpDownload, AnAbandonedDownloadLeavesNoPartialFile) {
  sshd.serve("hall.vesk", hallBytes);
  TaskScope owner;
  std::string done;
  owner.spawn(downloadHallInto(done));
  ASSERT_TRUE(testing::runUntil([&] { return !namesIn(uploads()).empty(); }));
  EXPECT_EQ(namesIn(uploads())[0].rfind(".hall.vesk.part-", 0), 0u);
  owner.cancelAll();
  EXPECT_TRUE(namesIn(uploads()).empty());
  // The worker stops at once (its connection is cut, whether it was still
  // logging in or copying) and closes its session; nothing of it stays behind.
  ASSERT_TRUE(testing::runUntil([&] {
    const std::string log = sshd.log();
    return log.find("Closing connection") != std::string::npos || log.find("Connection closed by") != std::string::npos;
  })) << sshd.log();
  expectTheWorkerLetsGo();
  EXPECT_TRUE(namesIn(uploads()).empty());
  EXPECT_TRUE(done.empty());
}

struct FailureCase {
  const char* name;
  const char* project;
  const char* password;
  const char* message;  // "{port}" stands for the server's port
};

class SftpDownloadFailure : public SftpDownload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SftpDownloadFailure, GivesItsMessage) {
  const auto& c = GetParam();
  sshd.serve("hall.vesk", hallBytes);
  qen::testing::captureStderr();
  std::string message = failure(c.project, std::nullopt, c.password);
  std::string log = qen::testing::capturedStderr();
  EXPECT_EQ(message, c.message);
  EXPECT_TRUE(namesIn(uploads()).empty());
  EXPECT_EQ(log.find(c.password), std::string::npos) << "the password is never logged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SftpDownloadFailure,
    ::testing::Values(
        FailureCase{"WrongPassword", "hall.vesk", "not-the-password",
                    "127.0.0.1: Access denied for 'password'. Authentication that can continue: password"},
        FailureCase{"RemoteFileMissing", "gone.oxel", SshdFixture::password,
                    "Remote file not found or unreadable: /com/visuals/gone.oxel (SFTP server: No such file)"},
        FailureCase{"NotAProjectFile", " notes.txt", SshdFixture::password, "Invalid project file name:  notes.txt"},
        FailureCase{"NoFileName", "sub/", SshdFixture::password, "Invalid project file name: sub/"},
        FailureCase{"EmptyName", "  ", SshdFixture::password, "Invalid project file name:   "}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* name;
  const char* newKeyType;
};

class SftpHostKey : public SftpDownload, public ::testing::WithParamInterface<KeyCase> {};

// The first key seen is remembered; a server offering another key later is
// refused, whatever its type, and the message shows the new fingerprint.
TEST_P(SftpHostKey, AChangedKeyIsRefused) {
  sshd.serve("hall.vesk", hallBytes);
  qen::testing::captureStderr();
  download("hall.vesk", std::nullopt);
  qen::testing::capturedStderr();
  std::string remembered = readFile(knownHosts());

  sshd.restartWithHostKey(sshd.newHostKey(GetParam().newKeyType));
  g_unlink((uploads() + "/hall.vesk").c_str());
  std::string message = failure("hall.vesk", std::nullopt);
  EXPECT_EQ(message.rfind("127.0.0.1: Host key changed", 0), 0u) << message;
  EXPECT_NE(message.find("SHA256:"), std::string::npos) << message;
  EXPECT_NE(message.find(knownHosts()), std::string::npos) << message;
  EXPECT_EQ(readFile(knownHosts()), remembered) << "the remembered key stays";
  EXPECT_TRUE(namesIn(uploads()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SftpHostKey,
                         ::testing::Values(KeyCase{"SameType", "ed25519"}, KeyCase{"OtherType", "ecdsa"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SftpDownload, RefusedConnection) {
  int port = 0;
  ::close(testing::boundLoopbackSocket(1, port));
  env.set("QEN_R_SFTP_PORT", std::to_string(port));
  std::string message = failure("hall.vesk", std::nullopt);
  EXPECT_EQ(message, "127.0.0.1: Connection refused");
}

TEST_F(SftpDownload, ServerThatNeverAnswersTimesOut) {
  testing::SilentListener silent;
  env.set("QEN_R_SFTP_PORT", std::to_string(silent.port())).set("QEN_R_SFTP_CONNECT_TIMEOUT_S", "1");
  auto started = std::chrono::steady_clock::now();
  std::string message = failure("hall.vesk", std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(message, "127.0.0.1: Timeout connecting to 127.0.0.1");
  EXPECT_TRUE(namesIn(uploads()).empty());
}

// ---------------------------------------------------------------- progress

// The server's connection goes through a proxy that passes the handshake at
// full speed and then the given rate. Too little in a window of 1.5 s cuts
// the download as a dropped connection would: the earlier copy stays.
struct ProgressCase {
  const char* name;
  long freeBytes;  // from the server at full speed
  long dripBytes;  // then this much every 100 ms
  const char* minProgressBytes;
  const char* message;  // empty: the download completes
};

class SftpProgress : public SftpDownload, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(SftpProgress, TooLittleInAWindowFailsAsACutTransfer) {
  const ProgressCase& c = GetParam();
  std::string served(192 * 1024, '\0');
  for (size_t i = 0; i < served.size(); ++i) served[i] = static_cast<char>((i * 31) % 251);
  sshd.serve("hall.vesk", served);
  DripProxy proxy(sshd.port(), c.freeBytes, c.dripBytes, 100);
  env.set("QEN_R_SFTP_PORT", std::to_string(proxy.port()))
      .set("QEN_R_SFTP_PROGRESS_WINDOW_MS", "1500")
      .set("QEN_R_SFTP_MIN_PROGRESS_BYTES", c.minProgressBytes);
  g_mkdir_with_parents(uploads().c_str(), 0755);
  std::ofstream(uploads() + "/hall.vesk") << "the copy shown until now";

  qen::testing::captureStderr();
  if (std::string(c.message).empty()) {
    EXPECT_EQ(readFile(download("hall.vesk", md5Of(served))), served);
  } else {
    EXPECT_EQ(failure("hall.vesk", md5Of(served)), c.message);
    EXPECT_EQ(readFile(uploads() + "/hall.vesk"), "the copy shown until now");
  }
  qen::testing::capturedStderr();
  EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"}) << "no partial file is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SftpProgress,
    ::testing::Values(
        ProgressCase{"FullSpeed", 1L << 30, 0, "65536", ""},
        // 80 KiB/s against 16 KiB a window: slow, but real progress.
        ProgressCase{"SlowButSteady", 16 * 1024, 8 * 1024, "16384", ""},
        // 5 KiB/s after the handshake against the default 64 KiB a window.
        ProgressCase{"DripsAfterTheHandshake", 16 * 1024, 512, "65536",
                     "127.0.0.1: Transfer stalled: less than 65536 bytes in 1500 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// A slow download whose owner goes away (a closed dialog) ends its connection
// at once rather than when the server's next chunk has dripped in.
TEST_F(SftpDownload, AnAbandonedSlowDownloadEndsItsConnectionAtOnce) {
  sshd.serve("hall.vesk", std::string(192 * 1024, 'x'));
  DripProxy proxy(sshd.port(), 16 * 1024, 512, 5000);
  env.set("QEN_R_SFTP_PORT", std::to_string(proxy.port()));
  TaskScope owner;
  std::string done;
  owner.spawn(downloadHallInto(done));
  ASSERT_TRUE(testing::runUntil([&] { return !namesIn(uploads()).empty(); }));
  ASSERT_TRUE(proxy.waitFor("dripping", 20000));
  owner.cancelAll();
  EXPECT_TRUE(namesIn(uploads()).empty());
  // Each drip takes 5 s and a chunk a hundred and more: only a cut ends it within this.
  EXPECT_TRUE(proxy.waitFor("client closed", 20000));
  expectTheWorkerLetsGo();
  EXPECT_TRUE(done.empty());
}

}  // namespace
}  // namespace qen
