#include "services/fonts/font_cache.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/app_paths.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "core/scope_exit.h"
#include "core/settings.h"

namespace qen::font_cache {

namespace {

constexpr long long kDefaultMaxBytes = 256LL << 20;
constexpr const char* kLockName = ".in-use.lock";

// Serialises this process's writes and prunes (they run on worker threads).
std::mutex& folderMutex() {
  static std::mutex mutex;
  return mutex;
}

// One lock file descriptor per folder, kept open for the life of the process:
// its shared lock tells other players that the folder is in use.
std::map<std::string, int>& lockFiles() {
  static std::map<std::string, int> files;
  return files;
}

void createFolder(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    throw FileSystemError(std::string("cannot create the font cache: ") + g_strerror(errno), folder);
}

// Takes this process's shared lock on `folder` (once). Caller holds folderMutex().
int sharedLock(const std::string& folder) {
  auto& files = lockFiles();
  if (auto it = files.find(folder); it != files.end()) return it->second;
  createFolder(folder);
  std::string path = paths::join(folder, kLockName);
  int fd = g_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemError(std::string("cannot open the font cache lock: ") + g_strerror(errno), path);
  while (flock(fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    int failure = errno;
    close(fd);
    throw FileSystemError(std::string("cannot lock the font cache: ") + g_strerror(failure), path);
  }
  files.emplace(folder, fd);
  return fd;
}

// The file type only helps someone looking at the cache; fontconfig reads
// the content whatever the name.
const char* extensionFor(const Bytes& b) {
  if (b.size() >= 4) {
    std::string tag(reinterpret_cast<const char*>(b.data()), 4);
    if (tag == "OTTO") return ".otf";
    if (tag == "ttcf") return ".ttc";
    if (tag == "wOFF") return ".woff";
    if (tag == "wOF2") return ".woff2";
  }
  return ".ttf";
}

// A file's time stamp says when it was last used: pruning goes by it. Set
// from the clock to the nanosecond (the file system's own stamps are
// coarser), so that fonts stored one after the other keep their order.
void markUsed(const std::string& path) {
  struct timespec now[2];
  clock_gettime(CLOCK_REALTIME, &now[0]);
  now[1] = now[0];
  utimensat(AT_FDCWD, path.c_str(), now, 0);
}

struct CachedFile {
  std::string path;
  uint64_t size;
  struct timespec lastUsed;
};

bool usedEarlier(const CachedFile& a, const CachedFile& b) {
  if (a.lastUsed.tv_sec != b.lastUsed.tv_sec) return a.lastUsed.tv_sec < b.lastUsed.tv_sec;
  if (a.lastUsed.tv_nsec != b.lastUsed.tv_nsec) return a.lastUsed.tv_nsec < b.lastUsed.tv_nsec;
  return a.path < b.path;
}

// Regular files of the folder (links and folders are not the cache's own).
std::vector<CachedFile> listFiles(const std::string& folder) {
  std::vector<CachedFile> files;
  GError* error = nullptr;
  GDir* dir = g_dir_open(folder.c_str(), 0, &error);
  throwIfError(error);
  while (const gchar* name = g_dir_read_name(dir)) {
    if (name[0] == '.') continue;  // the lock file
    std::string path = paths::join(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(path), static_cast<uint64_t>(st.st_size), st.st_mtim});
  }
  g_dir_close(dir);
  return files;
}

}  // namespace

std::string folder() {
  if (auto configured = settings::text("font_cache_dir"); configured && !configured->empty())
    return paths::absoluteNormalized(*configured);
  return paths::join(app_paths::cacheDir(), "fonts");
}

uint64_t maxBytes() {
  return static_cast<uint64_t>(settings::integer("font_cache_max_bytes", kDefaultMaxBytes, 0, 1LL << 50));
}

std::string store(const std::string& folder, const Bytes& bytes) {
  std::lock_guard hold(folderMutex());
  sharedLock(folder);
  const auto* data = bytes.empty() ? reinterpret_cast<const guchar*>("") : bytes.data();
  std::string digest = takeString(g_compute_checksum_for_data(G_CHECKSUM_MD5, data, bytes.size()));
  std::string path = paths::join(folder, digest + "-" + std::to_string(bytes.size()) + extensionFor(bytes));

  GStatBuf st;
  if (g_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes.size()) {
    GError* error = nullptr;
    // Written to a temporary file and renamed, so a reader never sees half a font.
    g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(data), static_cast<gssize>(bytes.size()),
                        &error);
    throwIfError(error);
  }
  markUsed(path);
  return path;
}

std::vector<std::string> prune(const std::string& folder, const std::set<std::string>& keep, uint64_t maxBytes) {
  std::lock_guard hold(folderMutex());
  const int lock = sharedLock(folder);
  // Converting a lock may drop it when the conversion fails, so the shared
  // lock is taken again whatever happens below.
  ScopeExit backToShared([lock] {
    while (flock(lock, LOCK_SH) != 0 && errno == EINTR) {
    }
  });
  std::vector<std::string> removed;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) return removed;  // another player uses the folder

  std::vector<CachedFile> files = listFiles(folder);
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::sort(files.begin(), files.end(), usedEarlier);
  for (const auto& f : files) {
    if (total <= maxBytes) break;
    if (keep.contains(f.path) || g_unlink(f.path.c_str()) != 0) continue;
    total -= f.size;
    removed.push_back(f.path);
  }
  return removed;
}

}  // namespace qen::font_cache
