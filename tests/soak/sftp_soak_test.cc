// SFTP downloads cut off part-way, again and again: by a dropped connection
// and by a crashed server. The earlier copy of the project stays as it was
// and no partial file is left.

#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "services/servers/project_sftp_download.h"
#include "soak/soak_support.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

using namespace qen;
using namespace qen::testing;

namespace {

constexpr size_t kServedBytes = 48u << 20;
constexpr const char* kEarlier = "the copy shown until now";

class SftpSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd.available()) GTEST_SKIP() << sshd.unavailableReason();
    env.set("QEN_R_UPLOADS_DIR", uploads())
        .set("QEN_R_SFTP_KNOWN_HOSTS_FILE", home / "known_hosts")
        .set("QEN_R_SFTP_PORT", std::to_string(sshd.port()));
    std::string served(kServedBytes, '\0');
    for (size_t i = 0; i < served.size(); ++i) served[i] = static_cast<char>((i * 31) % 251);
    servedMd5 = md5Of(served);
    sshd.serve("hall.vesk", served);
    g_mkdir_with_parents(uploads().c_str(), 0755);
    std::ofstream(uploads() + "/hall.vesk", std::ios::binary) << kEarlier;
  }

  std::string uploads() const { return home / "uploads"; }

  // Bytes in the download's temporary file so far (0 when there is none).
  long long partBytes() const {
    for (const auto& name : namesIn(uploads())) {
      if (name.rfind(".hall.vesk.part-", 0) != 0) continue;
      GStatBuf st;
      if (g_stat((uploads() + "/" + name).c_str(), &st) == 0) return static_cast<long long>(st.st_size);
    }
    return 0;
  }

  // Starts a download, cuts it off with `cut` once a megabyte has arrived,
  // and returns the download's error message.
  template <class Cut>
  std::string cutOff(Cut cut) {
    TaskScope scope;
    std::optional<std::string> error;
    bool finished = false;
    auto download = [](std::optional<std::string>& err, bool& done) -> Task<void> {
      try {
        auto fetching = ProjectSftpDownload::downloadProject("127.0.0.1", SshdFixture::user, SshdFixture::password,
                                                             "hall.vesk", std::nullopt);
        co_await std::move(fetching);
      } catch (const std::exception& e) {
        err = e.what();
      }
      done = true;
    };
    scope.spawn(download(error, finished));
    EXPECT_TRUE(runUntil([&] { return partBytes() >= (1 << 20) || finished; }, 30000));
    EXPECT_FALSE(finished) << "the download ended before it could be cut off";
    cut();
    EXPECT_TRUE(runUntil([&] { return finished; }, 30000));
    return error.value_or("");
  }

  TempDir home;
  SshdFixture sshd;
  ScopedEnv env;
  std::string servedMd5;
};

TEST_F(SftpSoak, DownloadsCutOffPartWayKeepTheEarlierCopy) {
  for (int round = 0; round < 6; ++round) {
    const bool crash = round % 2 == 1;
    std::string error = cutOff([&] {
      if (crash)
        sshd.crash();
      else
        sshd.killConnections();
    });
    EXPECT_FALSE(error.empty()) << "round " << round << ": the cut-off download reports a failure";
    EXPECT_EQ(readFile(uploads() + "/hall.vesk"), kEarlier) << "round " << round;
    EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"}) << "round " << round << ": " << error;
    if (crash) sshd.start();
  }
  // A whole download still replaces the copy afterwards.
  std::string path = runTask(ProjectSftpDownload::downloadProject("127.0.0.1", SshdFixture::user,
                                                                  SshdFixture::password, "hall.vesk", servedMd5),
                             120000);
  EXPECT_EQ(md5Of(readFile(path)), servedMd5);
  EXPECT_EQ(namesIn(uploads()), std::vector<std::string>{"hall.vesk"});
}

}  // namespace
