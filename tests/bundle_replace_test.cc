// A bundle replaced while it loads: every load sees one version of it, whole,
// or fails cleanly; none hangs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/document.h"
#include "services/project/project_loader.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

using namespace qen;
using qen::testing::readFile;
using qen::testing::runTask;
using qen::testing::TempDir;
using qen::testing::zipBytes;
using qen::testing::ZipItem;

namespace {

constexpr int kFiles = 12;  // plus project.json: 13 entries

std::string fileName(int i) { return "images/f" + std::to_string(i) + ".bin"; }

// Bytes that say which version and which file they belong to.
std::string fileContent(int version, int i) {
  std::string head = "v" + std::to_string(version) + ":" + fileName(i) + ":";
  std::string out = head;
  while (out.size() < 30000) out += head + std::to_string(out.size());
  return out;
}

// Version 1 in one order, version 2 with the same names in the reverse order.
std::string versionBytes(const std::string& scratch, int version) {
  std::vector<ZipItem> items;
  for (int i = 0; i < kFiles; ++i) items.push_back({fileName(i), fileContent(version, i)});
  items.insert(items.begin() + kFiles / 2,
               ZipItem{"project.json", R"({"v": )" + std::to_string(version) + R"(, "pages": []})"});
  if (version == 2) std::reverse(items.begin(), items.end());
  return zipBytes(scratch, items);
}

enum class Rewrite { renameOver, inPlace };

// Writes the two versions over `bundle` in turn until stopped. Each rewrite
// holds `quiet()`, so a caller holding it sees one whole version on disk.
class Rewriter {
 public:
  std::mutex& quiet() { return _writing; }

  Rewriter(std::string bundle, std::vector<std::string> versions, Rewrite how)
      : _thread([this, bundle, versions, how] { _run(bundle, versions, how); }) {}
  ~Rewriter() {
    _stop = true;
    _thread.join();
  }

 private:
  void _run(const std::string& bundle, const std::vector<std::string>& versions, Rewrite how) {
    const std::string scratch = bundle + ".next";
    for (size_t n = 0; !_stop; ++n) {
      const std::string& bytes = versions[n % versions.size()];
      std::lock_guard writing(_writing);
      int fd = ::open((how == Rewrite::renameOver ? scratch : bundle).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) continue;
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      }
      ::close(fd);
      if (how == Rewrite::renameOver) std::rename(scratch.c_str(), bundle.c_str());
      else _pauseOutsideTheLock();
    }
  }

  // Rewrites in place break nearly every load under way; a pause lets some
  // finish and lets a quiet round take the lock.
  void _pauseOutsideTheLock();

  std::mutex _writing;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

void Rewriter::_pauseOutsideTheLock() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

class BundleReplacedDuringLoad : public ::testing::TestWithParam<Rewrite> {};

}  // namespace

TEST_P(BundleReplacedDuringLoad, EveryLoadSeesOneWholeVersion) {
  TempDir dir;
  const std::string bundle = dir / "swap.vesk";
  std::vector<std::string> versions{versionBytes(dir / "scratch1.zip", 1), versionBytes(dir / "scratch2.zip", 2)};
  {
    std::FILE* f = std::fopen(bundle.c_str(), "wb");
    std::fwrite(versions[0].data(), 1, versions[0].size(), f);
    std::fclose(f);
  }

  int whole = 0, failed = 0;
  std::map<std::string, int> errors;
  {
    Rewriter rewriter(bundle, versions, GetParam());
    for (int round = 0; round < 150; ++round) {
      // Every tenth load runs while the file stands still: however many loads
      // broke before it, it must come out whole.
      const bool quietRound = round % 10 == 9;
      std::unique_lock<std::mutex> quiet(rewriter.quiet(), std::defer_lock);
      if (quietRound) quiet.lock();
      ProjectDocument document;
      try {
        // A load that takes this long has hung.
        document = runTask(ProjectLoader::loadForEmulator(bundle, nullptr), 20000);
      } catch (const std::exception& e) {
        ASSERT_STRNE(e.what(), "task timed out") << "round " << round;
        ASSERT_FALSE(quietRound) << "round " << round << " failed on a file that stood still: " << e.what();
        ++failed;
        ++errors[std::string(e.what()).substr(0, 60)];
        continue;
      }
      ++whole;
      const int version = static_cast<int>(doc::number(doc::member(document, "v"), 0));
      ASSERT_TRUE(version == 1 || version == 2) << "round " << round;
      for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(readFile(dir / ("swap_workspace/" + fileName(i))) == fileContent(version, i))
            << "round " << round << ": " << fileName(i) << " is not of version " << version;
    }
  }
  for (const auto& [text, count] : errors) std::printf("  %d x %s\n", count, text.c_str());
  std::printf("  %d whole loads, %d clean failures\n", whole, failed);
  if (GetParam() == Rewrite::renameOver) EXPECT_EQ(failed, 0) << "a renamed-over bundle is still one whole file";
  EXPECT_GE(whole, 15);
}

INSTANTIATE_TEST_SUITE_P(Ways, BundleReplacedDuringLoad, ::testing::Values(Rewrite::renameOver, Rewrite::inPlace),
                         [](const auto& info) {
                           return info.param == Rewrite::renameOver ? std::string("RenamedOver")
                                                                    : std::string("RewrittenInPlace");
                         });
