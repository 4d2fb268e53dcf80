// The FTP upload path under stress: many uploads in a row with some cut off,
// the uploads folder deleted while the server and its watcher run, and an
// uploads folder on a nearly full file system.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "services/lan/ftp/ftp_server.h"
#include "services/lan/ftp_upload_notify.h"
#include "services/lan/ftp_upload_watcher.h"
#include "services/lan/player_ftp.h"
#include "soak/soak_support.h"
#include "support/child_process.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/runner_harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;
using nlohmann::json;

namespace {

constexpr const char* kPassword = "soak-pw";

std::string uploadsScript() { return soakSourceDir() + "/ftp_uploads.py"; }

// Runs support script uploads number first .. first + count - 1.
json uploadRange(int port, int first, int count, long size = 0, const std::string& name = "") {
  std::vector<std::string> argv{"/usr/bin/python3", uploadsScript(), "127.0.0.1", std::to_string(port), kPassword,
                                std::to_string(first), std::to_string(count)};
  if (size > 0) argv.push_back(std::to_string(size));
  if (!name.empty()) argv.push_back(name);
  ChildProcess client(argv);
  auto result = client.wait(120000);
  auto parsed = json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) throw std::runtime_error("ftp uploads failed: " + result.out + result.err);
  return parsed;
}

std::string replyOf(const json& upload) { return upload.value("reply", ""); }

// A server on loopback set up as the player sets up its own, with the
// watcher told about stored files and running uploads.
class ServedFolder {
 public:
  explicit ServedFolder(std::string folder) : root(std::move(folder)) {
    FtpServerConfig config;
    config.rootFolder = root;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = kPassword;
    config.dataIdleSeconds = 2;
    config.onFileStored = [this](const std::string& path) { watcher.schedule(path); };
    server = std::make_unique<FtpServer>(config);
    watcher.onReady = [this](const std::string& path) { reported.push_back(paths::basename(path)); };
    watcher.isBusy = [this](const std::string& path) { return server->isWriting(path); };
    watcher.start(root);
    server->start();
  }
  ~ServedFolder() {
    watcher.stop();
    server.reset();
  }
  bool idle() {
    return runUntil([&] {
      return server->sessionCount() == 0 && server->uploadCount() == 0 && openFilesBelow(root) == 0;
    }, 20000);
  }

  std::string root;
  std::vector<std::string> reported;
  FtpUploadWatcher watcher;
  std::unique_ptr<FtpServer> server;
};

// A hundred uploads, every fifth one cut off (closed, reset, ABOR): each
// whole one is stored exactly, a cut one leaves nothing behind (or, when the
// client merely closed, exactly what it sent), and neither sessions nor
// memory pile up.
TEST(FtpSoak, HundredUploadsInARowSomeCutOff) {
  TempDir temp;
  std::string root = temp / "uploads";
  ServedFolder served(root);

  json uploads = uploadRange(served.server->port(), 0, 20);
  ASSERT_TRUE(served.idle());
  size_t warm = settledAllocatedBytes();
  json more = uploadRange(served.server->port(), 20, 80);
  for (auto& u : more) uploads.push_back(u);
  ASSERT_TRUE(served.idle()) << "sessions " << served.server->sessionCount() << ", uploads "
                             << served.server->uploadCount() << ", open files " << openFilesBelow(root);
  ASSERT_TRUE(runUntil([&] { return served.watcher.pendingCount() == 0; }, 20000));
  size_t end = settledAllocatedBytes();
  std::printf("allocated after 20 uploads %zu, after 100 %zu\n", warm, end);

  ASSERT_EQ(uploads.size(), 100u);
  std::vector<std::string> whole;
  for (const auto& u : uploads) {
    std::string name = u["name"];
    if (u["kind"] == "close" && paths::exists(root + "/" + name)) {
      // A client that closes the data connection says "end of file" in FTP's
      // stream mode: the part it sent is then a whole (shorter) file.
      EXPECT_EQ(md5Of(readFile(root + "/" + name)), u["sent_md5"].get<std::string>()) << name;
      whole.push_back(name);
    }
    if (u["kind"] == "whole") {
      whole.push_back(name);
      EXPECT_EQ(replyOf(u).substr(0, 3), "226") << name << ": " << replyOf(u);
      std::string bytes = readFile(root + "/" + name);
      EXPECT_EQ(bytes.size(), u["size"].get<size_t>()) << name;
      EXPECT_EQ(md5Of(bytes), u["md5"].get<std::string>()) << name;
    }
  }
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(namesIn(root), whole) << "only the whole uploads are there: no partial or temporary file";
  EXPECT_LT(end, warm + 2 * kMiB) << "grew by " << (end - warm) << " bytes";
}

// The uploads folder deleted under the running server and its watcher: the
// watcher makes it again and goes on watching, later uploads land and are
// reported.
TEST(FtpSoak, UploadsFolderDeletedWhileThePlayerRuns) {
  TempDir temp;
  std::string root = temp / "uploads";
  ScopedEnv env;
  env.set("QEN_R_UPLOADS_DIR", root).set("QEN_R_FTP_PORT", "0").set("QEN_R_FTP_PASSWORD", kPassword);
  std::vector<std::string> opened;
  PlayerFtp::setOnProjectUploaded([&](const std::string& path) { opened.push_back(paths::basename(path)); });
  ASSERT_TRUE(runTask(PlayerFtp::start()));
  ASSERT_EQ(PlayerFtp::uploadsDir(), root);
  int port = PlayerFtp::port();

  ASSERT_EQ(replyOf(uploadRange(port, 0, 1)[0]).substr(0, 3), "226");
  ASSERT_TRUE(runUntil([&] { return opened == std::vector<std::string>{"up0.vesk"}; }));

  for (int round = 0; round < 3; ++round) {
    paths::removeTree(root);
    ASSERT_FALSE(paths::exists(root));
    // The watcher notices and makes the folder again.
    ASSERT_TRUE(runUntil([&] { return paths::isDirectory(root); }, 5000)) << "round " << round;
    int n = round == 0 ? 1 : round == 1 ? 3 : 5;  // whole uploads of ftp_uploads.py
    json up = uploadRange(port, n, 1)[0];
    EXPECT_EQ(replyOf(up).substr(0, 3), "226") << replyOf(up);
    std::string name = up["name"];
    EXPECT_TRUE(runUntil([&] { return std::find(opened.begin(), opened.end(), name) != opened.end(); }, 10000))
        << name << " was not reported after the folder came back";
    EXPECT_EQ(md5Of(readFile(root + "/" + name)), up["md5"].get<std::string>());
  }
  EXPECT_TRUE(runUntil([&] { return PlayerFtp::server()->sessionCount() == 0; }, 15000));
  PlayerFtp::setOnProjectUploaded(nullptr);
  // The server lives as long as the process; its watcher would make the
  // folder again when the test's folder goes.
  FtpUploadNotify::stop();
}

// A file system of 2 MiB mounted over the uploads folder (the tests run as
// root in their container); unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string dir) : _dir(std::move(dir)) {
    g_mkdir_with_parents(_dir.c_str(), 0755);
    if (::mount("tmpfs", _dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
      _failure = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (_failure.empty()) ::umount2(_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return _failure.empty(); }
  const std::string& failure() const { return _failure; }

 private:
  std::string _dir;
  std::string _failure;
};

// Uploads that do not fit: a clean "452" each time, the project already there
// keeps its bytes, nothing half-written stays, and once space is free again
// an upload works.
TEST(FtpSoak, UploadsFolderOnANearlyFullFileSystem) {
  TempDir temp;
  std::string root = temp / "uploads";
  SmallFileSystem small(root);
  if (!small.mounted()) GTEST_SKIP() << small.failure();
  std::string shown = std::string(900 * 1024, 's');
  std::ofstream(root + "/hall.vesk", std::ios::binary) << shown;
  ServedFolder served(root);
  int port = served.server->port();

  // Over the project that is there, and as a new file; 1.5 MiB do not fit beside it.
  for (const char* name : {"hall.vesk", "new.vesk"}) {
    json up = uploadRange(port, 0, 1, 1536 * 1024, name)[0];
    EXPECT_NE(replyOf(up).find("452"), std::string::npos) << replyOf(up);
  }
  ASSERT_TRUE(served.idle());
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"hall.vesk"}) << "nothing half-written is left";
  EXPECT_EQ(md5Of(readFile(root + "/hall.vesk")), md5Of(shown)) << "the project there keeps its bytes";
  // Nothing is handed on to be opened: what is shown stays.
  runFor(static_cast<int>(FtpUploadWatcher::settleMs) + 800);
  EXPECT_TRUE(served.reported.empty()) << served.reported.front();

  // With the space back, an upload of the same name replaces it whole.
  ::unlink((root + "/hall.vesk").c_str());
  json up = uploadRange(port, 3, 1, 1536 * 1024)[0];
  EXPECT_EQ(replyOf(up).substr(0, 3), "226") << replyOf(up);
  EXPECT_EQ(md5Of(readFile(root + "/up3.vesk")), up["md5"].get<std::string>());
  ASSERT_TRUE(served.idle());
  EXPECT_TRUE(runUntil([&] { return std::find(served.reported.begin(), served.reported.end(), "up3.vesk") !=
                                    served.reported.end(); }, 10000));
}

}  // namespace
