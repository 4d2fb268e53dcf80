#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/lan/ftp_upload.h"

namespace qen {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
    if (const char* old = g_getenv(name)) _saved = old;
    if (value)
      g_setenv(name, value->c_str(), TRUE);
    else
      g_unsetenv(name);
  }
  ~ScopedEnv() {
    if (_saved)
      g_setenv(_name, _saved->c_str(), TRUE);
    else
      g_unsetenv(_name);
  }

 private:
  const char* _name;
  std::optional<std::string> _saved;
};

struct FolderCase {
  const char* name;
  std::optional<std::string> userProfile;
  std::optional<std::string> home;
  std::string base;  // "TMP": the system's temporary folder
};

class UploadsFolder : public ::testing::TestWithParam<FolderCase> {};

// The first of USERPROFILE and HOME that is set, else the temporary folder.
TEST_P(UploadsFolder, FollowsTheEnvironment) {
  const auto& c = GetParam();
  ScopedEnv setting("QEN_R_UPLOADS_DIR", std::nullopt);
  ScopedEnv profile("USERPROFILE", c.userProfile);
  ScopedEnv home("HOME", c.home);
  std::string base = c.base == "TMP" ? std::string(g_get_tmp_dir()) : c.base;
  EXPECT_EQ(FtpUpload::uploadDirPath(), base + "/.qen-r-player/ftp_uploads");
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadsFolder,
                         ::testing::Values(FolderCase{"ProfileFirst", "/profile", "/home/u", "/profile"},
                                           FolderCase{"HomeWithoutProfile", std::nullopt, "/home/u", "/home/u"},
                                           FolderCase{"EmptyProfileSkipped", "", "/home/u", "/home/u"},
                                           FolderCase{"NeitherGivesTheTemporaryFolder", std::nullopt, std::nullopt,
                                                      "TMP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The setting "uploads_dir" wins over the environment.
TEST(UploadsFolderSetting, Overrides) {
  ScopedEnv setting("QEN_R_UPLOADS_DIR", std::string("/srv/uploads/"));
  EXPECT_EQ(FtpUpload::uploadDirPath(), "/srv/uploads");
}

}  // namespace
}  // namespace qen
