// The shown project's SHA-256 as the panel's status gives it: hashed once
// while the file stays the same one, again as soon as it is another.

#include "services/lan/project_digest_cache.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "services/lan/ftp/ftp_path_resolver.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

std::string sha256(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

struct DigestCase {
  const char* name;
  // What happens to the file between two reads; its content afterwards.
  std::function<std::string(const testing::TempDir&, const std::string& path)> change;
  size_t hashedAfterBoth;
};

class ProjectDigests : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ProjectDigests, AreHashedAgainOnlyForAnotherFile) {
  testing::TempDir dir;
  const std::string path = dir.write("hall.vesk", std::string(1 << 20, 'a'));
  ProjectDigestCache cache;
  EXPECT_EQ(cache.sha256(path), sha256(std::string(1 << 20, 'a')));
  const std::string content = GetParam().change(dir, path);
  EXPECT_EQ(cache.sha256(path), content.empty() ? "" : sha256(content));
  EXPECT_EQ(cache.filesHashed(), GetParam().hashedAfterBoth);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectDigests,
    ::testing::Values(
        DigestCase{"Unchanged", [](const auto&, const std::string&) { return std::string(1 << 20, 'a'); }, 1},
        // An upload replaces the file by a rename: another inode.
        DigestCase{"ReplacedByARename",
                   [](const testing::TempDir& dir, const std::string& path) {
                     const std::string next = dir.write("hall.part", std::string(1 << 20, 'b'));
                     g_rename(next.c_str(), path.c_str());
                     return std::string(1 << 20, 'b');
                   },
                   2},
        // Written on in place: same inode, another size.
        DigestCase{"AppendedTo",
                   [](const testing::TempDir&, const std::string& path) {
                     std::ofstream(path, std::ios::binary | std::ios::app) << 'c';
                     return std::string(1 << 20, 'a') + "c";
                   },
                   2},
        DigestCase{"Deleted",
                   [](const testing::TempDir&, const std::string& path) {
                     g_unlink(path.c_str());
                     return std::string();
                   },
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// The FTP server hashes an open upload, the status its path: one digest for
// both; a few files are remembered at once (a push to one name does not make
// the shown project's digest be worked out again).
TEST(ProjectDigestCacheShared, OpenFilesAndPathsShareDigestsOfSeveralFiles) {
  testing::TempDir dir;
  const std::string shown = dir.write("hall.vesk", std::string(1 << 20, 'a'));
  const std::string pushed = dir.write("room.vesk", std::string(1 << 19, 'b'));
  ProjectDigestCache cache;
  {
    int fd = ::open(pushed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 100, SEEK_SET);  // read from the start, wherever the file stands
    FtpFileHash::Result digest = cache.sha256Of(fd);
    ::close(fd);
    EXPECT_EQ(digest.hex, sha256(std::string(1 << 19, 'b')));
    EXPECT_EQ(digest.size, 1u << 19);
  }
  EXPECT_EQ(cache.sha256(shown), sha256(std::string(1 << 20, 'a')));
  EXPECT_EQ(cache.sha256(pushed), sha256(std::string(1 << 19, 'b')));
  EXPECT_EQ(cache.sha256(shown), sha256(std::string(1 << 20, 'a')));
  EXPECT_EQ(cache.filesHashed(), 2u);
  // A folder is no file to hash.
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_THROW(cache.sha256Of(folder), FtpFileError);
  ::close(folder);
}

}  // namespace
}  // namespace qen
