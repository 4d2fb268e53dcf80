/*
 * Checks that a file's MD5 is worked out from its path, with no value where there is no file to
 * read, and that the upload folder lies under the home folder unless a setting names another. Both
 * calls give tasks, so runTask carries each to its result before it is compared.
 */
#include "services/project/project_file_md5.h"

#include <gtest/gtest.h>
#include <glib.h>

#include "services/lan/ftp_upload.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using testing::runTask;
using testing::TempDir;

TEST(ProjectFileMd5, DigestOfAFileAndNoneForWhatIsNoFile) {
  TempDir dir;
  std::string file = dir.write("p.vesk", "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(runTask(ProjectFileMd5::hexOfPath(file)), "9e107d9d372bb6826bd81d3542a419d6");
  // An empty file still has a digest; a missing file, a folder and an empty path have none.
  EXPECT_EQ(runTask(ProjectFileMd5::hexOfPath(dir.write("empty", ""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(runTask(ProjectFileMd5::hexOfPath(dir / "missing")), std::nullopt);
  EXPECT_EQ(runTask(ProjectFileMd5::hexOfPath(dir.path())), std::nullopt);
  EXPECT_EQ(runTask(ProjectFileMd5::hexOfPath("")), std::nullopt);
}

TEST(FtpUpload, UploadsFolderUnderHomeOrTheSetting) {
  TempDir dir;
  g_unsetenv("QEN_R_UPLOADS_DIR");
  // Copied before HOME changes, because the environment belongs to the whole process and is put
  // back at the end.
  std::string savedHome = g_getenv("HOME") ? g_getenv("HOME") : "";
  g_unsetenv("USERPROFILE");
  g_setenv("HOME", dir.path().c_str(), TRUE);
  std::string folder = runTask(FtpUpload::uploadDir());
  EXPECT_EQ(folder, dir.path() + "/.qen-r-player/ftp_uploads");
  EXPECT_TRUE(g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR));
  g_setenv("QEN_R_UPLOADS_DIR", (dir / "elsewhere").c_str(), TRUE);
  EXPECT_EQ(runTask(FtpUpload::uploadDir()), dir / "elsewhere");
  g_unsetenv("QEN_R_UPLOADS_DIR");
  g_setenv("HOME", savedHome.c_str(), TRUE);
}

}  // namespace
}  // namespace qen
