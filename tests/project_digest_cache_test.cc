// The shown project's SHA-256 as the panel's status gives it: hashed once
// while the file stays the same one, again as soon as it is another.

#include "services/lan/project_digest_cache.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace qen
