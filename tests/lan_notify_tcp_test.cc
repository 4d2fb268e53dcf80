#include "services/lan/project_notify_tcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "services/servers/remote_project_controller.h"
#include "services/platform/ui_dispatch.h"
#include "services/lan/upload_hand_off.h"
#include "support/main_loop.h"
#include "support/raw_connection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/stderr_log.h"

namespace qen {
namespace {

using Name = std::optional<std::string>;

// ---------------------------------------------------------------- names in lines

struct ParseCase {
  const char* line;
  Name name;
};

class NoticeNames : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NoticeNames, LineAnnouncesAProjectFile) {
  EXPECT_EQ(ProjectNotifyTcp::parseDownloadedProjectName(GetParam().line), GetParam().name) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NoticeNames,
    ::testing::Values(ParseCase{"new project downloaded: hall.vesk", "hall.vesk"},
                      ParseCase{"NEW PORJECT DOWNLOADED hall.vesk", "hall.vesk"},
                      ParseCase{"new porject downloaded hall.vesk", "hall.vesk"},
                      ParseCase{"New Project Downloaded: \"C:\\Users\\ed\\hall.oxel\"", "hall.oxel"},
                      ParseCase{"New Project Downloaded: '/tmp/x/hall.oxel'", "hall.oxel"},
                      ParseCase{"new   project\tdownloaded   :   Hall.LUMOPROJ  ", "Hall.LUMOPROJ"},
                      ParseCase{"hall.lumoproj", "hall.lumoproj"},
                      ParseCase{"  'C:/ed/hall.vesk'\r", "hall.vesk"},
                      ParseCase{"project downloaded ok hall.vesk now", "hall.vesk"},
                      ParseCase{"new project downloaded: ../../etc/passwd", std::nullopt},
                      ParseCase{"new project downloaded: ../hall.vesk", "hall.vesk"},
                      ParseCase{"new project downloaded:", std::nullopt},
                      ParseCase{"new project downloaded: readme.txt", std::nullopt},
                      ParseCase{"check device", std::nullopt}, ParseCase{"", std::nullopt},
                      ParseCase{"hello", std::nullopt}, ParseCase{"\"\"", std::nullopt}));

// ---------------------------------------------------------------- safe look-up

class SafeLookUp : public ::testing::Test {
 protected:
  void SetUp() override {
    uploads = temp / "uploads";
    temp.write("uploads/hall.vesk", "x");
    temp.write("uploads/readme.txt", "x");
    temp.write("hall.vesk", "outside");
    temp.write("outside/secret.vesk", "secret");
    g_mkdir_with_parents((uploads + "/folder.vesk").c_str(), 0755);
    ASSERT_EQ(::symlink((temp / "outside/secret.vesk").c_str(), (uploads + "/link.vesk").c_str()), 0);
  }
  testing::TempDir temp;
  std::string uploads;
};

// Only a plain project file directly inside the folder is found; names with
// path parts use their last part, and links are never followed.
TEST_F(SafeLookUp, FindsOnlyPlainProjectFilesInsideTheFolder) {
  std::string inside = uploads + "/hall.vesk";
  struct Case {
    const char* name;
    Name found;
  } cases[] = {
      {"hall.vesk", inside},      {"../hall.vesk", inside}, {"/etc/../hall.vesk", inside},
      {"'hall.vesk'", inside},    {"C:\\x\\hall.vesk", inside}, {"..", std::nullopt},
      {".", std::nullopt},        {"", std::nullopt},       {"link.vesk", std::nullopt},
      {"folder.vesk", std::nullopt}, {"readme.txt", std::nullopt}, {"missing.vesk", std::nullopt},
      {"../outside/secret.vesk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectNotifyTcp::_safeFileInUpload(uploads, c.name), c.found) << c.name;
  EXPECT_EQ(ProjectNotifyTcp::_safeFileInUpload(uploads + "/./", "hall.vesk"), inside);
}

// ---------------------------------------------------------------- the listener

class NotifyTcpTest : public ::testing::Test {
 public:
  std::string file(const std::string& name) { return temp.write("uploads/" + name, "bundle " + name); }

 protected:
  void SetUp() override {
    uploads = temp / "uploads";
    g_mkdir_with_parents(uploads.c_str(), 0755);
    UploadHandOff::reset();
  }
  void TearDown() override { listener.reset(); }

  void start(int lookups = 40, unsigned intervalMs = 250) {
    ProjectNotifyTcp::Options options;
    std::string folder = uploads;
    options.uploadsFolder = [folder]() -> Task<std::string> { co_return folder; };
    options.isUploading = [this](const std::string& path) { return uploading.count(path) > 0; };
    options.lookups = lookups;
    options.lookupIntervalMs = intervalMs;
    g_setenv("QEN_R_NOTIFY_TCP_PORT", "0", TRUE);
    listener = std::make_unique<ProjectNotifyTcp>(options);
    testing::runTask(listener->start());
    g_unsetenv("QEN_R_NOTIFY_TCP_PORT");
    listener->onOpenFile = [this](std::string path) -> Task<void> {
      opened.push_back(path);
      co_return;
    };
    listener->onCheckDevice = [this]() -> Task<void> {
      ++checks;
      co_return;
    };
  }
  // Sends each chunk, closes, and waits until the listener has handled all of it.
  void sendAndClose(const std::vector<std::string>& chunks) {
    testing::RawConnection c(listener->port());
    for (const auto& chunk : chunks) c.send(chunk);
    c.close();
    ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 0; }));
    // A notice on a fresh connection, opened after everything sent before.
    std::string sentinel = file("zz-sentinel.vesk");
    size_t before = opened.size();
    testing::RawConnection s(listener->port());
    s.send("new project downloaded: zz-sentinel.vesk\n");
    ASSERT_TRUE(testing::runUntil([&] { return opened.size() > before && opened.back() == sentinel; }));
    opened.pop_back();
    // Dialog dispatches wait one frame longer than openings.
    bool settled = false;
    UiDispatch::forDialog([&] { settled = true; });
    ASSERT_TRUE(testing::runUntil([&] { return settled; }));
  }
  std::vector<std::string> openedNames() const {
    std::vector<std::string> names;
    for (const auto& p : opened) names.push_back(paths::basename(p));
    return names;
  }

  testing::TempDir temp;
  std::string uploads;
  std::set<std::string> uploading;
  std::unique_ptr<ProjectNotifyTcp> listener;
  std::vector<std::string> opened;
  int checks = 0;
};

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> opens;
  int checks = 0;
  const char* logged = nullptr;
};

class NotifyLines : public NotifyTcpTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(NotifyLines, HandlesTheLinesAsAnnounced) {
  start();
  for (const char* f : {"hall.vesk", "hall.oxel", "hall.lumoproj", "a.vesk", "b.vesk"}) file(f);
  temp.write("hall.vesk", "outside");
  qen::testing::captureStderr();
  sendAndClose(GetParam().chunks);
  std::string err = qen::testing::capturedStderr();
  EXPECT_EQ(openedNames(), GetParam().opens) << err;
  for (const auto& p : opened) EXPECT_TRUE(paths::isInside(p, uploads)) << p;
  EXPECT_EQ(checks, GetParam().checks) << err;
  if (GetParam().logged) EXPECT_TRUE(text::contains(err, GetParam().logged)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyLines,
    ::testing::Values(
        LineCase{"MisspeltWithoutColon", {"new porject downloaded hall.vesk\n"}, {"hall.vesk"}},
        LineCase{"QuotedWindowsPath", {"New Project Downloaded: \"C:\\Users\\ed\\hall.oxel\"\n"}, {"hall.oxel"}},
        LineCase{"QuotedUnixPathLooksOnlyInside", {"New Project Downloaded: '/tmp/x/hall.oxel'\r\n"}, {"hall.oxel"}},
        LineCase{"TraversalWithoutProjectName", {"new project downloaded: ../../etc/passwd\n"}, {}, 0,
                 "[TCP notify] unrecognized line"},
        LineCase{"TraversalKeepsTheLastName", {"new project downloaded: ../hall.vesk\n"}, {"hall.vesk"}},
        LineCase{"LoneFileName", {"hall.lumoproj\n"}, {"hall.lumoproj"}},
        LineCase{"PiecesFromTheEnd", {"project downloaded ok hall.vesk now\n"}, {"hall.vesk"}},
        LineCase{"CheckDevice", {"CHECK DEVICE\n"}, {}, 1, "[TCP notify] line: CHECK DEVICE"},
        LineCase{"CheckDeviceWithTwoBlanks", {"check  device\n"}, {}, 0, "[TCP notify] unrecognized line"},
        LineCase{"TwoNoticesInOneChunk",
                 {"new project downloaded: a.vesk\nnew project downloaded: b.vesk\n"}, {"a.vesk", "b.vesk"}},
        LineCase{"SplitAcrossChunks", {"new proj", "ect downloaded: ha", "ll.vesk\n"}, {"hall.vesk"}},
        LineCase{"LastLineWithoutLineFeedAtClose", {"   \r\n", "hall.vesk"}, {"hall.vesk"}},
        LineCase{"EmptyLinesIgnored", {"\n\r\n   \n"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A notice without a line feed is acted on as soon as it is complete, while
// the connection stays open; its buffer is then empty.
TEST_F(NotifyTcpTest, NoticeWithoutLineFeedActsAtOnce) {
  start();
  std::string hall = file("hall.vesk");
  testing::RawConnection c(listener->port());
  c.send("new project downloaded: hall.vesk");
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
  c.send("CHECK DEVICE");
  ASSERT_TRUE(testing::runUntil([&] { return checks == 1; }));
  EXPECT_EQ(listener->connectionCount(), 1u);
  c.close();
  ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 0; }));
  testing::runUntil([] { return false; }, 100);
  EXPECT_EQ(opened, std::vector<std::string>{hall});
  EXPECT_EQ(checks, 1) << "nothing is left to handle at the close";
}

// The notice may come before the upload has created the file: it is awaited.
TEST_F(NotifyTcpTest, NoticeBeforeTheFileWaitsForIt) {
  start();
  testing::RawConnection c(listener->port());
  c.send("new project downloaded: late.vesk\n");
  auto sent = std::chrono::steady_clock::now();
  std::string late;
  SourceId create(g_timeout_add(1200, [](gpointer self) -> gboolean {
    auto* t = static_cast<NotifyTcpTest*>(self);
    t->file("late.vesk");
    return G_SOURCE_REMOVE;
  }, this));
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }, 10000));
  create.release();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(opened.front(), uploads + "/late.vesk");
  EXPECT_GE(waited, 1.1);
}

// A file that never comes is reported with what the folder holds.
TEST_F(NotifyTcpTest, MissingFileIsReportedWithTheFolderContents) {
  start(3, 20);
  file("other.vesk");
  qen::testing::captureStderr();
  testing::RawConnection c(listener->port());
  c.send("new project downloaded: never.vesk\n");
  bool ended = testing::runUntil([&] { return listener->lookupCount() == 0 && listener->connectionCount() == 1; });
  testing::runUntil([&] { return listener->lookupCount() == 0; });
  std::string err = qen::testing::capturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(text::contains(err, "[TCP notify] file not found: \"never.vesk\" in " + uploads + "; files: [other.vesk]"))
      << err;
  EXPECT_TRUE(opened.empty());
}

// A file that the FTP server is still writing is not opened half-written; the
// wait for it does not use up the look-ups.
TEST_F(NotifyTcpTest, FileStillUploadingIsAwaited) {
  start(2, 50);
  std::string hall = file("hall.vesk");
  uploading.insert(hall);
  testing::RawConnection c(listener->port());
  c.send("new project downloaded: hall.vesk\n");
  EXPECT_FALSE(testing::runUntil([&] { return !opened.empty(); }, 600));
  uploading.clear();
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened.front(), hall);
}

// The same upload announced twice opens once while the application shows it;
// a changed file opens again.
TEST_F(NotifyTcpTest, OneVersionOfAFileOpensOnce) {
  start();
  // The application: what it opened last is shown, as long as the file is unchanged.
  std::string shownVersion;
  listener->onOpenFile = [&](std::string path) -> Task<void> {
    opened.push_back(path);
    shownVersion = path + "@" + testing::readFile(path);
    co_return;
  };
  listener->isCurrentProject = [&](const std::string& path) {
    return shownVersion == path + "@" + testing::readFile(path);
  };
  std::string hall = file("hall.vesk");
  qen::testing::captureStderr();
  sendAndClose({"new project downloaded: hall.vesk\n", "new project downloaded: hall.vesk\n"});
  std::string err = qen::testing::capturedStderr();
  EXPECT_EQ(opened, std::vector<std::string>{hall});
  EXPECT_TRUE(text::contains(err, "[TCP notify] already shown: " + hall)) << err;
  temp.write("uploads/hall.vesk", "a new version, longer");
  sendAndClose({"new project downloaded: hall.vesk\n"});
  EXPECT_EQ(opened, (std::vector<std::string>{hall, hall}));
}

// A notice is an explicit request: it opens its file although the folder
// watcher handed the same upload on a moment ago (the application may have
// merged that hand-over away for a later upload).
TEST_F(NotifyTcpTest, ANoticeOpensAnUploadTheWatcherHandedOnLately) {
  start();
  std::string a = file("a.vesk");
  ASSERT_TRUE(UploadHandOff::claim(a)) << "the watcher's hand-over";
  qen::testing::captureStderr();
  sendAndClose({"new project downloaded: a.vesk\n"});
  std::string err = qen::testing::capturedStderr();
  EXPECT_EQ(opened, std::vector<std::string>{a}) << err;
  EXPECT_FALSE(text::contains(err, "already")) << err;
}

// When the notice comes first, the watcher's later report of the same upload
// is dropped: one upload opens once.
TEST_F(NotifyTcpTest, TheWatcherDropsAnUploadANoticeOpened) {
  start();
  std::string a = file("a.vesk");
  sendAndClose({"new project downloaded: a.vesk\n"});
  EXPECT_EQ(opened, std::vector<std::string>{a});
  EXPECT_FALSE(UploadHandOff::claim(a));
  temp.write("uploads/a.vesk", "uploaded again, longer");
  EXPECT_TRUE(UploadHandOff::claim(a)) << "a new version is a new upload";
}

// Without the application's opener, found files go to the remote project controller.
TEST_F(NotifyTcpTest, WithoutAnOpenerTheControllerGetsThePath) {
  start();
  listener->onOpenFile = nullptr;
  listener->onCheckDevice = nullptr;
  std::string hall = file("hall.vesk");
  std::vector<std::string> requested;
  RemoteProjectController::instance().setHandler([&](std::string path) -> Task<void> {
    requested.push_back(path);
    co_return;
  });
  qen::testing::captureStderr();
  testing::RawConnection c(listener->port());
  c.send("check device\nnew project downloaded: hall.vesk\n");
  bool arrived = testing::runUntil([&] { return requested.size() == 1; });
  std::string err = qen::testing::capturedStderr();
  RemoteProjectController::instance().setHandler({});
  ASSERT_TRUE(arrived);
  EXPECT_EQ(requested.front(), hall);
  EXPECT_TRUE(text::contains(err, "[TCP notify] check device: no handler")) << err;
}

// A line longer than the bound ends its connection; others are unaffected.
TEST_F(NotifyTcpTest, OverlongLineClosesTheConnection) {
  start();
  std::string hall = file("hall.vesk");
  testing::RawConnection a(listener->port());
  testing::RawConnection b(listener->port());
  ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 2; }));
  a.send(std::string(ProjectNotifyTcp::maxLineBytes + 100, 'x'));
  EXPECT_TRUE(a.closedByServer());
  EXPECT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 1; }));
  b.send("hall.vesk\n");
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
}

// Idle connections from one address: only a few are taken, the rest are
// refused (logged once), and those taken are closed when no notice comes in
// time. A notice afterwards is handled.
TEST_F(NotifyTcpTest, IdleConnectionsFromOneAddressDoNotLockNoticesOut) {
  constexpr size_t kPerAddress = 4;
  {
    testing::ScopedEnv env("QEN_R_NOTIFY_LINE_TIMEOUT_S", "2");
    env.set("QEN_R_NOTIFY_MAX_PER_ADDRESS", std::to_string(kPerAddress));
    start();
  }
  std::string hall = file("hall.vesk");
  testing::StderrLog log;
  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (size_t i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<testing::RawConnection>(listener->port()));
    if (i < kPerAddress) {
      ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == i + 1; })) << i;
    } else {
      ASSERT_TRUE(idle.back()->closedByServer(5000)) << "connection " << i << " was taken; " << log.text();
    }
  }
  EXPECT_LE(listener->connectionCount(), kPerAddress);
  EXPECT_EQ(log.count("[TCP notify] connection from 127.0.0.1 refused: 4 open from this address"), 1u) << log.text();
  // The idle ones are closed by the player.
  for (size_t i = 0; i < kPerAddress; ++i) EXPECT_TRUE(idle[i]->closedByServer()) << i;
  ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 0; }));
  EXPECT_EQ(log.count("[TCP notify] connection from 127.0.0.1 closed: no notice within 2 s"), 1u) << log.text();
  testing::RawConnection editor(listener->port());
  editor.send("new project downloaded: hall.vesk\n");
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; })) << log.text();
  EXPECT_EQ(opened.front(), hall);
}

// A notice must come within the time limit: a connection that trickles bytes
// without ever ending a line is closed as well as an idle one.
TEST_F(NotifyTcpTest, ATrickleThatNeverEndsALineIsClosed) {
  {
    testing::ScopedEnv env("QEN_R_NOTIFY_LINE_TIMEOUT_S", "1");
    start();
  }
  testing::StderrLog log;
  testing::RawConnection slow(listener->port());
  ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 1; }));
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    slow.send("x");
    closed = slow.closedByServer(200);
  }
  EXPECT_TRUE(closed) << log.text();
  EXPECT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 0; }));
}

// A notice gives its connection a new time limit: an editor may send several
// notices on one connection, each within the limit of the one before.
TEST_F(NotifyTcpTest, EachNoticeRenewsTheTimeLimit) {
  {
    testing::ScopedEnv env("QEN_R_NOTIFY_LINE_TIMEOUT_S", "2");
    start();
  }
  std::string a = file("a.vesk");
  std::string b = file("b.vesk");
  testing::RawConnection editor(listener->port());
  testing::runUntil([] { return false; }, 1300);
  editor.send("new project downloaded: a.vesk\n");
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 1; }));
  // The second notice comes after the first limit, within the renewed one.
  testing::runUntil([] { return false; }, 1300);
  editor.send("new project downloaded: b.vesk\n");
  ASSERT_TRUE(testing::runUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(editor.closedByServer()) << "closed once no further notice comes";
}

// Connections beyond the cap are closed at once.
TEST_F(NotifyTcpTest, ConnectionsBeyondTheCapAreClosed) {
  g_setenv("QEN_R_NOTIFY_MAX_CONNECTIONS", "2", TRUE);
  start();
  g_unsetenv("QEN_R_NOTIFY_MAX_CONNECTIONS");
  testing::RawConnection a(listener->port()), b(listener->port());
  ASSERT_TRUE(testing::runUntil([&] { return listener->connectionCount() == 2; }));
  testing::RawConnection c(listener->port());
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(listener->connectionCount(), 2u);
}

}  // namespace
}  // namespace qen
