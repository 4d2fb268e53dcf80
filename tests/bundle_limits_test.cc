// Bundles that would unpack to more than the player allows are refused before
// anything is written, and an entry that inflates past the size its header
// declares stops the load.

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <string>

#include "core/paths.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/workspace_layout.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::setDeclaredSize;
using qen::testing::TempDir;
using qen::testing::writeZip;

namespace {

const char* kProject = R"({"pages": [{"id": "p"}]})";

std::string loadError(const std::string& path) {
  try {
    runTask(ProjectLoader::loadForEmulator(path, nullptr));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) { g_setenv(name, value.c_str(), TRUE); }
  ~ScopedEnv() { g_unsetenv(_name); }

 private:
  const char* _name;
};

class BundleLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    writeZip(bundle, {{"project.json", kProject}, {"images/keep.png", "KEEP"}});
    runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
  }
  // The earlier workspace is still the one there, and no unpack folder stayed.
  void expectUntouched() {
    EXPECT_EQ(readFile(dir / "b_workspace/images/keep.png"), "KEEP");
    EXPECT_FALSE(paths::exists(dir / "b_workspace/images/bomb.bin"));
    ProjectLoader::waitForCleanup();
    EXPECT_EQ(qen::testing::leftoverEntries(dir.path()), std::vector<std::string>{});
  }

  TempDir dir;
  std::string bundle = dir / "b.vesk";
};

}  // namespace

TEST_F(BundleLimits, DeclaredTotalOverTheSettingIsRefused) {
  // A real bomb: 8 MiB of zeros in a few kilobytes.
  writeZip(bundle, {{"project.json", kProject}, {"images/bomb.bin", std::string(8 << 20, '\0')}});
  ASSERT_LT(readFile(bundle).size(), 64u * 1024);
  ScopedEnv limit("QEN_R_MAX_BUNDLE_BYTES", std::to_string(4 << 20));
  std::string error = loadError(bundle);
  EXPECT_NE(error.find("max_bundle_bytes"), std::string::npos) << error;
  expectUntouched();
}

TEST_F(BundleLimits, DeclaredTotalFarBeyondTheBundleSizeIsRefused) {
  // Declares a gigabyte from a file of a few hundred bytes; refused from the
  // directory alone, before a byte is inflated.
  writeZip(bundle, {{"project.json", kProject}, {"images/bomb.bin", "tiny"}});
  setDeclaredSize(bundle, "images/bomb.bin", 1u << 30);
  std::string error = loadError(bundle);
  EXPECT_NE(error.find("max_bundle_expansion"), std::string::npos) << error;
  expectUntouched();
}

TEST_F(BundleLimits, EntryInflatingPastItsDeclaredSizeFails) {
  // 64 MiB of zeros whose headers claim 1000 bytes: the inflate stops at 1001.
  writeZip(bundle, {{"project.json", kProject}, {"images/bomb.bin", std::string(64 << 20, '\0')}});
  setDeclaredSize(bundle, "images/bomb.bin", 1000);
  auto start = std::chrono::steady_clock::now();
  std::string error = loadError(bundle);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("more than its declared"), std::string::npos) << error;
  EXPECT_LT(elapsed, std::chrono::seconds(5)) << "the whole entry was inflated";
  expectUntouched();
}

TEST_F(BundleLimits, EntryShorterThanDeclaredFails) {
  writeZip(bundle, {{"project.json", kProject}, {"images/bomb.bin", std::string(4000, 'x')}});
  setDeclaredSize(bundle, "images/bomb.bin", 5000);
  EXPECT_FALSE(loadError(bundle).empty());
  expectUntouched();
}

TEST_F(BundleLimits, BundleWithinTheLimitsLoads) {
  writeZip(bundle, {{"project.json", kProject}, {"images/big.bin", std::string(2 << 20, '\0')}});
  ScopedEnv limit("QEN_R_MAX_BUNDLE_BYTES", std::to_string(4 << 20));
  EXPECT_EQ(loadError(bundle), "");
  EXPECT_EQ(readFile(dir / "b_workspace/images/big.bin").size(), 2u << 20);
}
