// Loads of one bundle from two processes at once wait for each other: none
// fails, and the workspace path always holds a whole workspace.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::writeZip;
using qen::testing::ZipItem;

namespace {

// Starts two copies of the running test binary that load the same bundle over and over, while the
// parent polls the project file under the workspace path. The environment variable carries the
// bundle path to the children and also decides whether LoadLoop runs or skips. A child compares
// six of the forty files after a load and reports trouble through its exit status. The parent then
// collects both statuses and prints a child's log if its status is not zero.
constexpr const char* kBundleVariable = "QEN_TEST_LOOP_BUNDLE";
constexpr int kLoadsPerProcess = 50;
constexpr int kFiles = 40;

// The number at the end tells apart files that share a letter: files 0 and 26 both hold 20000
// times 'a', but end in "0" and "26".
std::string fileContent(int i) { return std::string(20000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

void writeBundle(const std::string& path) {
  std::vector<ZipItem> items{{"project.json", R"({"pages": [{"id": "p", "background_image": "images/f0.bin"}]})"}};
  for (int i = 0; i < kFiles; ++i) items.push_back({"images/f" + std::to_string(i) + ".bin", fileContent(i)});
  writeZip(path, items);
}

struct Child {
  GPid pid = 0;
  std::string log;
};

Child spawnLoop(const std::string& bundle, const std::string& log) {
  std::string self = qen::takeString(g_file_read_link("/proc/self/exe", nullptr));
  std::vector<std::string> args{self, "--gtest_filter=WorkspaceAcrossProcesses.LoadLoop", "--gtest_brief=1"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Works on a copy of the environment, so the variable is not set in this process and its own
  // LoadLoop still skips. The call takes over the list and may move it, hence the returned pointer
  // is the one to keep.
  gchar** env = g_environ_setenv(g_get_environ(), kBundleVariable, bundle.c_str(), TRUE);
  // The child runs its one test whichever shard of the tests this process runs.
  env = g_environ_unsetenv(env, "GTEST_TOTAL_SHARDS");
  env = g_environ_unsetenv(env, "GTEST_SHARD_INDEX");
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child child{0, log};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and waitFor could not read
  // its exit status. Output and errors share one descriptor, and so one file offset, which keeps
  // them from overwriting each other in the log.
  gboolean ok = g_spawn_async_with_pipes_and_fds(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                                 nullptr, -1, out, out, nullptr, nullptr, 0, &child.pid, nullptr,
                                                 nullptr, nullptr, &error);
  ::close(out);
  g_strfreev(env);
  if (!ok) {
    ADD_FAILURE() << "cannot start " << self << ": " << error->message;
    g_error_free(error);
  }
  return child;
}

// The exit status, or -1 when the child did not end in time (it is killed).
int waitFor(const Child& child, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal gets a non-zero value too, as in a shell: signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The body of each process of the test below; does nothing on its own.
TEST(WorkspaceAcrossProcesses, LoadLoop) {
  const char* bundle = g_getenv(kBundleVariable);
  if (!bundle) GTEST_SKIP() << "run by TwoProcessesLoadOneBundle";
  const std::string versions = paths::join(paths::dirname(bundle), ".shared_workspace.v");
  for (int round = 0; round < kLoadsPerProcess; ++round) {
    ProjectDocument document;
    try {
      document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr), 30000);
    } catch (const std::exception& e) {
      FAIL() << "load " << round << ": " << e.what();
    }
    const std::string workspace = doc::text(doc::member(document, "_project_path"));
    // The document must name a folder below the versions folder, not the workspace path, which
    // another load may switch to a different version during the reads below.
    ASSERT_TRUE(paths::isInside(workspace, versions)) << workspace;
    // What a renderer does next: read the project's files by their paths.
    for (int i = 0; i < kFiles; i += 7)
      ASSERT_TRUE(readFile(workspace + "/images/f" + std::to_string(i) + ".bin") == fileContent(i))
          << "load " << round << ": images/f" << i << ".bin differs";
  }
}

TEST(WorkspaceAcrossProcesses, TwoProcessesLoadOneBundle) {
  TempDir dir;
  const std::string bundle = dir / "shared.vesk";
  writeBundle(bundle);
  const std::string projectFile = dir / "shared_workspace/project.json";

  std::vector<Child> children{spawnLoop(bundle, dir / "first.log"), spawnLoop(bundle, dir / "second.log")};
  // Meanwhile the workspace, once there, must never be missing.
  bool seen = false;
  int missing = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  std::vector<int> statuses;
  std::thread watcher;
  std::atomic<bool> stop{false};
  watcher = std::thread([&] {
    while (!stop) {
      bool there = paths::isRegularFile(projectFile);
      // Absence counts only after the first sighting: absent, present, absent, present gives one
      // miss. The watcher alone touches seen and missing until it is joined, so they need not be
      // atomic.
      if (there) seen = true;
      else if (seen) ++missing;
    }
  });
  // Both waits share one deadline, so a hung first child does not give the second another 100
  // seconds.
  for (const auto& child : children) statuses.push_back(waitFor(child, deadline));
  stop = true;
  watcher.join();
  for (size_t i = 0; i < children.size(); ++i)
    EXPECT_EQ(statuses[i], 0) << "process " << i << (statuses[i] < 0 ? " hung" : " failed") << ":\n"
                              << readFile(children[i].log);
  EXPECT_EQ(missing, 0) << "the workspace was missing " << missing << " times";
  // Needed beside the count of misses, which would also be 0 if the workspace had never appeared.
  EXPECT_TRUE(paths::isRegularFile(projectFile));
}
