/*
 * Reads the archive's directory into a plan of target paths, then writes the planned entries on
 * the calling thread and, for larger archives, on helper threads that each have their own archive
 * handle. The threads draw positions in the plan from one atomic counter and report progress under
 * one mutex. An entry wanted early is written before any helper starts. The first error stops
 * further entries from being started and is rethrown to the caller once all threads have ended.
 */
#include "services/bundle_unpacker.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "core/text.h"

namespace qen {

namespace {

// Discarding closes the archive without writing anything back, which suits handles opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const noexcept {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept {
    if (f) zip_fclose(f);
  }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// An `index` of UINT64_MAX marks an entry that a later one with the same target replaces. It stays
// in the plan so that it still counts as progress.
struct Entry {
  zip_uint64_t index;
  std::string target;
};

// Failures to open or read the file become FileSystemError; other codes, such as a file that is no
// ZIP, become FormatError.
ZipPtr openArchive(const std::string& bundle) {
  int code = 0;
  zip_t* archive = zip_open(bundle.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    // A failed open leaves no archive to ask for its error, so the text is made from the code. It
    // is copied before the cleanup that frees it.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ)
      throw FileSystemError("Cannot read bundle: " + message, bundle);
    throw FormatError("Not a valid bundle (" + message + "): " + bundle);
  }
  return ZipPtr(archive);
}

bool isFolderName(std::string_view name) { return text::endsWith(name, "/") || text::endsWith(name, "\\"); }

bool isSymbolicLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF,
  // whose type bits 0xA000 mean a symbolic link.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// The file entries to write, in archive order. A name that occurs twice is
// written once, with the later entry, as a sequential unpack would leave it.
std::vector<Entry> plannedEntries(zip_t* archive, const std::string& folder, size_t& fileEntries) {
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> byTarget;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  fileEntries = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    std::string name(raw);
    if (isFolderName(name)) continue;
    // Counted before the checks below, so refused entries are part of the total; folders and
    // entries without a readable name are not.
    ++fileEntries;
    if (paths::isAbsolute(name) || isSymbolicLink(archive, static_cast<zip_uint64_t>(i))) continue;
    std::string target = paths::normalize(folder + "/" + name);
    // Tested on the normalised path: "a/../b.txt" lands inside the folder and is kept, while
    // "../b.txt" lands beside it and is dropped.
    if (!paths::isInside(target, folder)) continue;
    // With the same target at archive positions 0 and 3, the plan's earlier item is marked as
    // replaced and position 3 is appended as a new item.
    if (auto it = byTarget.find(target); it != byTarget.end()) entries[it->second].index = UINT64_MAX;
    byTarget[target] = entries.size();
    entries.push_back({static_cast<zip_uint64_t>(i), target});
  }
  return entries;
}

void makeParents(const std::string& target) {
  std::string dir = paths::dirname(target);
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    throw FileSystemError(std::string("Cannot create folder: ") + std::strerror(errno), dir);
}

// `archive` must not be in use by another thread. `buffer` is scratch space that the caller reuses
// between entries, and it must not be empty.
void writeEntry(zip_t* archive, const Entry& entry, std::vector<char>& buffer) {
  makeParents(entry.target);
  ZipFilePtr source(zip_fopen_index(archive, entry.index, 0));
  if (!source) throw FormatError(std::string("Cannot open bundle entry: ") + zip_strerror(archive));
  // O_NOFOLLOW makes the open fail when the target itself is a symbolic link, so nothing is
  // written through one.
  int fd = ::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FileSystemError(std::string("Cannot write file: ") + std::strerror(errno), entry.target);
  // Closes the descriptor on every way out, the throws below included.
  auto closeFd = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { ::close(*f); });
  while (true) {
    zip_int64_t got = zip_fread(source.get(), buffer.data(), buffer.size());
    if (got < 0)  // also where a CRC mismatch shows, after the bytes were read
      throw FormatError(std::string("Corrupt bundle entry: ") + zip_file_strerror(source.get()));
    if (got == 0) break;
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(got);
    // One write may take fewer bytes than offered: if 60 of 100 are taken, `p` moves on by 60 and
    // 40 are left. An interrupted call is repeated with both unchanged.
    while (left > 0) {
      ssize_t written = ::write(fd, p, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError(std::string("Cannot write file: ") + std::strerror(errno), entry.target);
      }
      p += written;
      left -= static_cast<size_t>(written);
    }
  }
}

}  // namespace

void BundleUnpacker::unpack(const std::string& bundle, const std::string& folderIn, const DirectoryRead& onDirectory,
                            const EntryDone& onEntry, unsigned threads, const std::string& firstTarget,
                            const std::function<void()>& onFirstWritten) {
  const std::string folder = paths::normalize(folderIn);
  ZipPtr first = openArchive(bundle);
  size_t fileEntries = 0;
  std::vector<Entry> entries = plannedEntries(first.get(), folder, fileEntries);
  // Runs on the calling thread before any file is written. Replaced entries are left out of the
  // list but are part of the total.
  if (onDirectory) {
    std::vector<std::string> targets;
    for (const auto& e : entries)
      if (e.index != UINT64_MAX) targets.push_back(e.target);
    onDirectory(fileEntries, targets);
  }

  // Entries that are not written still count towards the progress.
  std::mutex progressMutex;
  size_t done = 0;
  // The callback runs with the lock held, which keeps its calls in order; a slow callback
  // therefore holds up the other threads.
  auto countOne = [&] {
    std::lock_guard lock(progressMutex);
    ++done;
    if (onEntry) onEntry(done, fileEntries);
  };
  // Covers the refused entries: 10 file entries with 8 in the plan give two calls here. Replaced
  // ones are counted later, in `work`.
  for (size_t skipped = entries.size(); skipped < fileEntries; ++skipped) countOne();

  // The first target goes first; the others keep archive order.
  size_t start = 0;
  if (!firstTarget.empty()) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.index != UINT64_MAX && e.target == paths::normalize(firstTarget);
    });
    if (it != entries.end()) {
      // Moves the match to the front and shifts those before it by one: a, b, c with c wanted
      // becomes c, a, b. If nothing matches, the order stays and `onFirstWritten` is not called.
      std::rotate(entries.begin(), it, it + 1);
      std::vector<char> buffer(256 * 1024);
      writeEntry(first.get(), entries.front(), buffer);
      countOne();
      start = 1;
      if (onFirstWritten) onFirstWritten();
    }
  }

  std::atomic<size_t> next{start};
  std::atomic<bool> failed{false};
  std::exception_ptr firstError;
  std::mutex errorMutex;

  auto work = [&](zip_t* archive) {
    std::vector<char> buffer(256 * 1024);
    while (!failed) {
      // The atomic increment gives each position to exactly one thread.
      size_t i = next++;
      if (i >= entries.size()) return;
      try {
        if (entries[i].index != UINT64_MAX) writeEntry(archive, entries[i], buffer);
        countOne();
      } catch (...) {
        // An exception that left a thread's function would end the process, so it is kept here.
        // Only the first is stored; the other threads finish their current entry and then stop.
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed = true;
      }
    }
  };

  // A zip_t is not thread-safe: each extra thread opens the archive again.
  unsigned helpers = (threads > 1 && entries.size() >= 8) ? threads - 1 : 0;
  std::vector<std::thread> pool;
  std::vector<ZipPtr> extra;
  // Four threads and 8 entries give three helpers beside the calling thread; with 7 entries there
  // are none.
  for (unsigned t = 0; t < helpers; ++t) {
    extra.push_back(openArchive(bundle));
    pool.emplace_back(work, extra.back().get());
  }
  work(first.get());
  // The threads use locals of this function, so all must have ended before it returns or throws.
  for (auto& thread : pool) thread.join();
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace qen
