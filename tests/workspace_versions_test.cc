// A bundle's workspace keeps one folder per version: a load of an unchanged
// bundle uses its version again without writing a file; a changed bundle
// gets a new one; a version stays, whole, for as long as any process holds it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::currentVersionOf;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::writeZip;
using qen::testing::ZipItem;

namespace {

// Loads small bundles and compares the version folders that the loads return: the same path means
// the version was used again, another path means the bundle was unpacked anew. The cases alter the
// bundle, the unpacked files or the stamp between two loads. The last test takes a lock on a
// version folder and follows which versions outlive later loads. Removal runs in the background,
// so checks for removed folders come after waitForCleanup.
std::string load(const std::string& bundle) {
  auto document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  return doc::text(doc::member(document, "_project_path"));
}

// Every file below a folder with what shows a rewrite: inode and change time.
std::map<std::string, std::string> identities(const std::string& root, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  // A folder that cannot be opened gives no names, and so an empty map rather than a crash.
  while (const char* name = d ? g_dir_read_name(d) : nullptr) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    ::lstat((root + "/" + childRel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      // Keys are paths relative to the root, such as "images/logo.png", so merging subfolders
      // cannot make two files collide.
      out.merge(identities(root, childRel));
    } else {
      // The change time is used because, unlike the modification time, it cannot be set back with
      // utimensat. A file replaced by a new one or rewritten in place therefore gives a different
      // text.
      out[childRel] = std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
                      std::to_string(st.st_ctim.tv_nsec);
    }
  }
  if (d) g_dir_close(d);
  return out;
}

std::vector<ZipItem> items(const std::string& logo) {
  return {{"project.json", R"({"pages": [{"id": "p", "background_image": "images/logo.png"}]})", ZipItem::Kind::file, true},
          {"images/logo.png", logo, ZipItem::Kind::file, true},
          {"fonts/f.ttf", "FONT", ZipItem::Kind::file, true}};
}

void setModified(const std::string& path, const struct timespec& when) {
  // The first entry is the access time and the second the modification time; both keep their
  // nanoseconds.
  struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec modifiedOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

}  // namespace

TEST(WorkspaceVersions, AnUnchangedBundleUsesItsVersionAgainWithoutWritingAFile) {
  TempDir dir;
  const std::string bundle = dir / "same.vesk";
  writeZip(bundle, items("LOGO-1"));
  const std::string first = load(bundle);
  const auto before = identities(first);
  // project.json, the logo and the font. The count keeps the comparison below from passing on two
  // empty maps.
  ASSERT_EQ(before.size(), 3u);

  const std::string second = load(bundle);
  EXPECT_EQ(second, first);
  EXPECT_EQ(identities(second), before) << "no file was written again";
  EXPECT_EQ(currentVersionOf(dir / "same_workspace"), first);
}

namespace {

struct Change {
  const char* name;
  // Changes the bundle or its version; returns the logo the next load must show.
  std::function<std::string(const TempDir& dir, const std::string& bundle, const std::string& version)> make;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    // Same size and time, one entry's bytes (and checksum) differ.
    {"EntryChangedSizeAndTimeKept",
     [](const TempDir&, const std::string& bundle, const std::string&) {
       // Read before writeZip, which gives the bundle a new time; setModified then puts the old
       // one back. "LOGO-1" and "LOGO-2" are both six bytes long, and the size check confirms that
       // the whole bundle kept its length.
       const auto when = modifiedOf(bundle);
       const auto size = readFile(bundle).size();
       writeZip(bundle, items("LOGO-2"));
       EXPECT_EQ(readFile(bundle).size(), size);
       setModified(bundle, when);
       return std::string("LOGO-2");
     }},
    {"BundleTouched",
     [](const TempDir&, const std::string& bundle, const std::string&) {
       auto when = modifiedOf(bundle);
       // The contents stay the same, so the logo is still "LOGO-1", yet the new time alone must
       // lead to a new version.
       when.tv_sec += 10;
       setModified(bundle, when);
       return std::string("LOGO-1");
     }},
    {"FileOfTheVersionRemoved",
     [](const TempDir&, const std::string&, const std::string& version) {
       EXPECT_EQ(::unlink((version + "/fonts/f.ttf").c_str()), 0);
       return std::string("LOGO-1");
     }},
    {"FileOfTheVersionCut",
     [](const TempDir&, const std::string&, const std::string& version) {
       // Cuts the six bytes of the logo to "LO". The file still exists, so looking only for its
       // presence would not notice the damage.
       EXPECT_EQ(::truncate((version + "/images/logo.png").c_str(), 2), 0);
       return std::string("LOGO-1");
     }},
    {"StampLost",
     [](const TempDir&, const std::string&, const std::string& version) {
       // The stamp lies beside the version folder, not in it, so the unpacked files themselves are
       // untouched here.
       EXPECT_EQ(::unlink((version + ".stamp").c_str()), 0);
       return std::string("LOGO-1");
     }},
};

class ChangedSinceItsVersion : public ::testing::TestWithParam<Change> {};

}  // namespace

TEST_P(ChangedSinceItsVersion, IsUnpackedAnew) {
  TempDir dir;
  const std::string bundle = dir / "c.vesk";
  writeZip(bundle, items("LOGO-1"));
  const std::string first = load(bundle);
  // Has to follow the first load, since several changes act on the version folder that load made.
  const std::string logo = GetParam().make(dir, bundle, first);

  const std::string second = load(bundle);
  // Holds for the damaged versions too: they are not repaired in place but give way to a new
  // folder.
  EXPECT_NE(second, first) << "a new version";
  EXPECT_EQ(readFile(second + "/images/logo.png"), logo);
  EXPECT_EQ(readFile(second + "/fonts/f.ttf"), "FONT");
  EXPECT_EQ(currentVersionOf(dir / "c_workspace"), second);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSinceItsVersion, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkspaceVersions, AVersionStaysWholeWhileAnyProcessHoldsIt) {
  TempDir dir;
  const std::string bundle = dir / "h.vesk";
  auto version = [&](int n) {
    writeZip(bundle, items("LOGO-" + std::to_string(n)));
    auto when = modifiedOf(bundle);
    when.tv_sec += n;  // a new time for every version, whatever the clock's grain
    setModified(bundle, when);
    return load(bundle);
  };
  const std::string first = version(1);
  // Another process reading the first version holds it the way a load does.
  int held = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock belongs to this open descriptor, not to the process, so it counts separately from
  // locks the loader takes here and lasts until the descriptor is closed. Being shared, it lets
  // other readers in but stands against an exclusive lock.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  std::vector<std::string> later;
  // Fills later with versions 2 to 5, so later[0] is version 2, later[2] is version 4 and later[3]
  // is version 5, the current one.
  for (int n = 2; n <= 5; ++n) later.push_back(version(n));
  ProjectLoader::waitForCleanup();
  EXPECT_EQ(readFile(first + "/images/logo.png"), "LOGO-1") << "held: still whole";
  EXPECT_EQ(readFile(first + "/fonts/f.ttf"), "FONT");
  EXPECT_FALSE(paths::exists(later[0])) << "neither held nor current: removed";
  EXPECT_TRUE(paths::exists(later[2])) << "held by this process: its load before the last";
  EXPECT_EQ(readFile(later[3] + "/images/logo.png"), "LOGO-5");

  ::close(held);
  // Another load after the lock is released gives the loader an occasion to remove the first
  // version, and waitForCleanup lets that removal finish before the check.
  version(6);
  ProjectLoader::waitForCleanup();
  EXPECT_FALSE(paths::exists(first)) << "let go by every process: removed";
  EXPECT_EQ(qen::testing::leftoverEntries(dir.path()), std::vector<std::string>{});
}
