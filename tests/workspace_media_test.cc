// Bundles on media that cannot be written, and on file systems with too little
// room. Needs real mounts (a read-only bind mount, a small tmpfs); where the
// sandbox allows none, the tests are skipped and say so.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/paths.h"
#include "services/project/project_loader.h"
#include "services/project/workspace_lock.h"
#include "services/project/workspace_site.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"
#include "support/stderr_log.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::setDeclaredSize;
using qen::testing::TempDir;
using qen::testing::writeZip;

namespace {

// A mount for the length of a test; `error` says why there is none.
class ScopedMount {
 public:
  // `source` bound read-only at `target`.
  static ScopedMount readOnlyBind(const std::string& source, const std::string& target) {
    ScopedMount m(target);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return m.failed();
    // Set before the remount, so that if the remount fails the object returned by failed() still
    // unmounts the plain bind mount in its destructor.
    m._mounted = true;
    // Linux ignores MS_RDONLY in the call that creates a bind mount, so the read-only flag needs
    // this second call on the same target.
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return m.failed();
    return m;
  }
  static ScopedMount tmpfs(const std::string& target, const std::string& size) {
    ScopedMount m(target);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return m.failed();
    m._mounted = true;
    return m;
  }
  // Hands the duty to unmount to the new object. Without clearing the flag in `o`, the destructor
  // of the moved-from object would detach the target while the test still uses it.
  ScopedMount(ScopedMount&& o) noexcept : _target(o._target), _mounted(o._mounted), error(o.error) { o._mounted = false; }
  ~ScopedMount() {
    // MNT_DETACH takes the mount out of the tree at once even if files in it are still open, where
    // a plain unmount would fail as busy.
    if (_mounted) ::umount2(_target.c_str(), MNT_DETACH);
  }

  std::string error;

 private:
  // Creates the target folder first, since mount needs an existing mount point.
  explicit ScopedMount(std::string target) : _target(std::move(target)) {
    g_mkdir_with_parents(_target.c_str(), 0755);
  }
  // Reads errno before any other call can change it, then moves the object out, `_mounted`
  // included, so a half-finished mount is still undone.
  ScopedMount failed() {
    error = std::strerror(errno);
    return std::move(*this);
  }
  std::string _target;
  bool _mounted = false;
};

// The cache workspace of a bundle and its lock file, removed with the test.
struct CacheWorkspace {
  explicit CacheWorkspace(const std::string& bundle) : path(WorkspaceSite::inCache(bundle)) {}
  // Waits for the loader's cleanup first, so that it does not work on the tree while it is
  // removed. A path ending in card_workspace has its versions in the sibling folder named with a
  // leading dot and a trailing .v, which has to go separately.
  ~CacheWorkspace() {
    ProjectLoader::waitForCleanup();
    paths::removeTree(path);
    paths::removeTree(WorkspaceLock::lockFileOf(path));
    paths::removeTree(paths::join(paths::dirname(path), "." + paths::basename(path) + ".v"));
  }
  std::string path;
};

}  // namespace

TEST(WorkspaceMedia, BundleOnReadOnlyMediaUnpacksIntoTheCache) {
  TempDir dir;
  const std::string media = dir / "media";
  dir.write("card/show.vesk", "");
  writeZip(dir / "card/show.vesk", {{"project.json", R"({"pages": [], "from": "card"})"}, {"images/a.png", "A"}});
  // A complete workspace beside it, as a player with write access left it.
  dir.write("card/show_workspace/project.json", R"({"pages": [], "from": "old workspace"})");
  // Declared after `dir`, so it is unmounted before `dir` is destroyed.
  auto mount = ScopedMount::readOnlyBind(dir / "card", media);
  if (!mount.error.empty()) GTEST_SKIP() << "no read-only mount possible here: " << mount.error;
  // Permission bits would not stop root, so a real attempt to write shows whether the mount is
  // read-only.
  ASSERT_NE(::mkdir((media + "/probe").c_str(), 0755), 0) << "the mount is writable";

  const std::string bundle = media + "/show.vesk";
  CacheWorkspace cached(bundle);
  qen::testing::captureStderr();
  ProjectDocument document;
  std::string error;
  // Caught here so that the stderr capture is ended and the message is compared below, even when
  // the load throws.
  try {
    document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::string log = qen::testing::capturedStderr();
  ASSERT_EQ(error, "");
  EXPECT_EQ(document["from"], "card");
  EXPECT_EQ(document["_project_path"], qen::testing::currentVersionOf(cached.path));
  EXPECT_EQ(document["_bundle_path"], bundle);
  EXPECT_TRUE(g_str_has_prefix(cached.path.c_str(), paths::join(g_get_user_cache_dir(), "").c_str())) << cached.path;
  EXPECT_EQ(readFile(cached.path + "/images/a.png"), "A");
  EXPECT_NE(log.find("[qen-r] "), std::string::npos) << log;
  EXPECT_NE(log.find(cached.path), std::string::npos) << log;
  EXPECT_EQ(readFile(media + "/show_workspace/project.json"), R"({"pages": [], "from": "old workspace"})");

  // Loads again into the same cache workspace.
  document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  EXPECT_EQ(document["_project_path"], qen::testing::currentVersionOf(cached.path));
}

TEST(WorkspaceMedia, BundleTooBigForTheFreeSpaceIsRefused) {
  TempDir dir;
  const std::string small = dir / "small";
  auto mount = ScopedMount::tmpfs(small, "48m");
  if (!mount.error.empty()) GTEST_SKIP() << "no tmpfs mount possible here: " << mount.error;
  const std::string bundle = small + "/big.vesk";
  writeZip(bundle, {{"project.json", R"({"pages": []})"}, {"images/big.bin", "small in truth"}});
  runTask(ProjectLoader::loadForEmulator(bundle, nullptr));  // fits

  // Only the declared size grows; the stored content stays a few bytes. 40 MiB alone would fit
  // into 48, but with the 32 MiB reserve 72 are needed, so the load is refused.
  setDeclaredSize(bundle, "images/big.bin", 40u << 20);  // declared: 40 MiB of 48
  std::string error;
  try {
    runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Not enough free space"), std::string::npos) << error;
  EXPECT_NE(error.find("a reserve of 32 MiB is kept free"), std::string::npos) << error;
  // The refused load leaves the workspace of the first load readable.
  EXPECT_EQ(readFile(small + "/big_workspace/images/big.bin"), "small in truth");
  ProjectLoader::waitForCleanup();
}
