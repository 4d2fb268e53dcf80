/*
 * Checks that the font cache on disk keeps within a byte bound by deleting the least recently used
 * files, sparing those of the open project and deleting nothing while another process holds the
 * cache's lock. Tests on the fixture create a private cache with a bound, open small projects one
 * after another and look at which files are left. The last test stores and prunes directly,
 * without projects.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/fonts/font_cache.h"
#include "services/fonts/project_fonts.h"
#include "support/font_samples.h"
#include "support/main_loop.h"

using namespace qen;
using namespace qen::font_samples;

namespace {

// A test has to set cache before it calls openProjectWith, because the lookup of the cached files
// goes through that pointer.
class FontCachePruning : public FontProjectTest {
 protected:
  // A project of its own with one font per (file, family) pair, opened.
  // Returns the cache files the project uses.
  std::vector<std::string> openProjectWith(const std::string& name,
                                           const std::vector<std::pair<std::string, Bytes>>& fonts) {
    const std::string project = folder + "/" + name;
    for (const auto& [file, bytes] : fonts) writeFile(project + "/fonts/" + file, bytes);
    openProject(project);
    std::vector<std::string> used;
    for (const auto& [file, bytes] : fonts) used.push_back(cachedFileOf(bytes));
    return used;
  }

  // The cache file with these contents ("" when there is none).
  std::string cachedFileOf(const Bytes& bytes) {
    // Files are found by content, not by name: each is read and its digest compared, so a font
    // must be cached byte for byte to be found.
    for (const auto& f : cache->files())
      if (digest(readFile(f)) == digest(bytes)) return f;
    return "";
  }

  std::unique_ptr<PrivateFontCache> cache;
};

// Fonts of one size that differ in their names only.
Bytes projectFont(int n) {
  std::u16string family = u"Qen Cached ";
  family += static_cast<char16_t>(u'A' + n);
  return renamed(systemFont("DejaVuSans.ttf"), family);
}

// Room for two of the fonts above, never three.
std::string roomForTwo() { return std::to_string(projectFont(0).size() * 5 / 2); }

// Has to spell the name as projectFont does: 0 gives "Qen Cached A", 4 gives "Qen Cached E".
std::string familyOf(int n) { return std::string("Qen Cached ") + static_cast<char>('A' + n); }

TEST_F(FontCachePruning, TheCacheStaysUnderItsBoundAcrossProjectsKeepingTheRecentOnes) {
  std::vector<Bytes> fonts;
  for (int n = 0; n < 5; ++n) fonts.push_back(projectFont(n));
  // Two and a half font sizes: fonts of 1000 bytes would give 2500, enough for 2000 but not for
  // 3000.
  const std::string bound = roomForTwo();
  cache = std::make_unique<PrivateFontCache>(PrivateFontCache::Settings{{"QEN_R_FONT_CACHE_MAX_BYTES", bound}});

  std::vector<std::string> used;
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE("project " + std::to_string(n));
    used.push_back(openProjectWith("p" + std::to_string(n), {{"f.ttf", fonts[n]}}).front());
    EXPECT_LE(cache->totalBytes(), std::stoull(bound));
    EXPECT_TRUE(cache->holds(used[n])) << "the current project's font";
    if (n > 0) EXPECT_TRUE(cache->holds(used[n - 1])) << "the previous project's font";
    EXPECT_EQ(drawnWith(familyOf(n)), digestsOf(fonts[n]));
  }
  // p3 and p4 are left; p0, p1 and p2 each went when the second project after them was opened.
  EXPECT_EQ(cache->files().size(), 2u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_FALSE(cache->holds(used[n])) << n;
    // fontconfig forgets a deleted file, so nothing tries to open it later.
    EXPECT_TRUE(registeredFiles(familyOf(n)).empty()) << n;
  }
}

TEST_F(FontCachePruning, ReopeningAProjectMakesItsFontsRecentlyUsed) {
  Bytes a = projectFont(0), b = projectFont(1), c = projectFont(2);
  cache = std::make_unique<PrivateFontCache>(PrivateFontCache::Settings{{"QEN_R_FONT_CACHE_MAX_BYTES", roomForTwo()}});

  std::string fileA = openProjectWith("a", {{"a.ttf", a}}).front();
  std::string fileB = openProjectWith("b", {{"b.ttf", b}}).front();
  // The same bytes lead to the same cache file, and reopening makes a more recent than b. When c
  // comes as the third font, b has to go although it was stored after a.
  EXPECT_EQ(openProjectWith("a", {{"a.ttf", a}}).front(), fileA);
  std::string fileC = openProjectWith("c", {{"c.ttf", c}}).front();

  // files() gives a sorted list, and which of the two paths sorts first is not known here, hence
  // min and max.
  EXPECT_EQ(cache->files(), (std::vector<std::string>{std::min(fileA, fileC), std::max(fileA, fileC)}));
  EXPECT_FALSE(cache->holds(fileB));
}

TEST_F(FontCachePruning, TheCurrentProjectsFilesSurviveABoundTheyExceed) {
  cache = std::make_unique<PrivateFontCache>(PrivateFontCache::Settings{{"QEN_R_FONT_CACHE_MAX_BYTES", "0"}});
  Bytes earlier = projectFont(4);
  Bytes regular = renamed(systemFont("DejaVuSans.ttf"), u"Qen Big Project");
  Bytes bold = renamed(systemFont("DejaVuSans-Bold.ttf"), u"Qen Big Project", u"Bold");

  std::string earlierFile = openProjectWith("earlier", {{"e.ttf", earlier}}).front();
  EXPECT_EQ(cache->files(), std::vector<std::string>{earlierFile});

  std::vector<std::string> current = openProjectWith("big", {{"regular.ttf", regular}, {"bold.ttf", bold}});
  std::sort(current.begin(), current.end());
  EXPECT_EQ(cache->files(), current);
  EXPECT_EQ(drawnWith("Qen Big Project"), digestsOf(regular));
  EXPECT_EQ(drawnWith("Qen Big Project", "Hamburgefonstiv", PANGO_WEIGHT_BOLD), digestsOf(bold));
}

// A child process that holds a shared lock on the cache folder, as a second
// player using the cache does, until it is killed.
class OtherCacheUser {
 public:
  explicit OtherCacheUser(const std::string& folder) {
    // Built before the fork, because making a string may allocate memory, which the child of a
    // threaded process must not do.
    const std::string lockFile = folder + "/.in-use.lock";
    int ready[2];
    if (pipe(ready) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      int fd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(1);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early leaves the pipe without a
    // writer: poll wakes, read returns 0 and _holding stays false.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    _holding = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
  }
  ~OtherCacheUser() { stop(); }

  bool holding() const { return _holding; }
  void stop() {
    // Covers a failed pipe or fork and a second call, as from the destructor; kill with -1 would
    // signal every process it may reach.
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    // The lock goes with the killed child's descriptor, so once the child has ended the lock is
    // free for the caller's next step.
    waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
  bool _holding = false;
};

TEST_F(FontCachePruning, NothingIsDeletedWhileAnotherProcessUsesTheCache) {
  cache = std::make_unique<PrivateFontCache>(PrivateFontCache::Settings{{"QEN_R_FONT_CACHE_MAX_BYTES", "0"}});
  Bytes a = projectFont(0), b = projectFont(1), c = projectFont(2);
  std::string fileA = openProjectWith("a", {{"a.ttf", a}}).front();

  OtherCacheUser other(cache->folder());
  ASSERT_TRUE(other.holding());
  std::string fileB = openProjectWith("b", {{"b.ttf", b}}).front();
  EXPECT_TRUE(cache->holds(fileA)) << "the other process may still open it";
  EXPECT_EQ(drawnWith(familyOf(1)), digestsOf(b));

  other.stop();
  // This is the first opening with the lock free again, so it removes the files of a and b
  // together.
  std::string fileC = openProjectWith("c", {{"c.ttf", c}}).front();
  EXPECT_EQ(cache->files(), std::vector<std::string>{fileC});
}

TEST(FontCache, PrunesLeastRecentlyUsedFirstAndSparesWhatItIsToKeep) {
  PrivateFontCache cache;
  const std::string folder = cache.folder();
  // Stored in this order, so "one" is the least recently used.
  std::vector<std::string> stored;
  for (const char* text : {"one", "two", "three", "four"}) {
    std::string s(text);
    stored.push_back(font_cache::store(folder, Bytes(s.begin(), s.end())));
  }
  // The texts take 3, 3, 5 and 4 bytes, 15 in all. The cases share one folder, each starting from
  // the survivors of the one before, so the bounds must fall. At 14, "one" goes and leaves 12. At
  // 9, "two" is spared, so "three" goes and leaves 7. At 0, "four" goes and "two" stays despite
  // the bound.
  const std::vector<std::pair<uint64_t, std::vector<int>>> cases = {
      // bound, survivors (by index into stored) when stored[1] is to be kept
      {100, {0, 1, 2, 3}},
      {15, {0, 1, 2, 3}},
      {14, {1, 2, 3}},
      {9, {1, 3}},
      {0, {1}},
  };
  for (const auto& [bound, survivors] : cases) {
    auto removed = font_cache::prune(folder, {stored[1]}, bound);
    std::vector<std::string> expected;
    for (int i : survivors) expected.push_back(stored[i]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cache.files(), expected) << "bound " << bound;
    for (const auto& f : removed) EXPECT_FALSE(cache.holds(f));
  }
  // Storing equal bytes again marks the one file as used, and nothing else.
  EXPECT_EQ(font_cache::store(folder, Bytes{'t', 'w', 'o'}), stored[1]);
  EXPECT_EQ(cache.files(), std::vector<std::string>{stored[1]});
}

}  // namespace
