#include "services/project/bundle_unpacker.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"

namespace qen {

namespace {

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

constexpr zip_uint64_t kNotWritten = UINT64_MAX;

struct Entry {
  zip_uint64_t index;
  std::string name;
  std::string target;
  uint64_t declaredSize;
};

struct Plan {
  std::vector<Entry> entries;  // in archive order; kNotWritten for superseded duplicates
  size_t fileEntries = 0;      // every file entry, written or not
  uint64_t declaredTotal = 0;  // of the entries that are written
};

std::string readableBytes(uint64_t bytes) {
  return takeString(g_format_size_full(bytes, G_FORMAT_SIZE_LONG_FORMAT));
}

// The free space always left on the disk, in the round units it is set in.
std::string reserveText(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return takeString(g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS));
}

[[noreturn]] void throwOpenError(const std::string& bundle, int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ)
    throw FileSystemError("Cannot read bundle: " + message, bundle);
  throw FormatError("Not a valid bundle (" + message + "): " + bundle);
}

// The bundle, opened once. Every archive handle reads this very file, through
// its own reopening of /proc/self/fd/N: the same inode (whatever is renamed
// over the path meanwhile) with its own file offset, which libzip needs since
// it reads by seek and read. A dup() would share one offset.
class OpenBundle {
 public:
  explicit OpenBundle(std::string path) : _path(std::move(path)) {
    _fd.reset(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!_fd) throw FileSystemError(std::string("Cannot read bundle: ") + std::strerror(errno), _path);
    struct stat st {};
    if (::fstat(_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw FileSystemError("Cannot read bundle: not a regular file", _path);
    _size = static_cast<uint64_t>(st.st_size);
    _status = st;
  }

  uint64_t size() const { return _size; }
  const struct stat& status() const { return _status; }
  // Whether the file still has the size and time it had when it was opened.
  bool unchanged() const {
    struct stat st {};
    return ::fstat(_fd.get(), &st) == 0 && st.st_size == _status.st_size &&
           st.st_mtim.tv_sec == _status.st_mtim.tv_sec && st.st_mtim.tv_nsec == _status.st_mtim.tv_nsec;
  }

  // A handle of its own. Without /proc the first handle reads a duplicate of
  // the descriptor (alone, so its offset is its own) and there are no others.
  ZipPtr archive() {
    int own = ::open(("/proc/self/fd/" + std::to_string(_fd.get())).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) {
      if (_handedOut > 0) return nullptr;
      own = ::fcntl(_fd.get(), F_DUPFD_CLOEXEC, 0);
      if (own < 0) throw FileSystemError(std::string("Cannot read bundle: ") + std::strerror(errno), _path);
    }
    int code = 0;
    zip_t* archive = zip_fdopen(own, ZIP_RDONLY, &code);
    if (!archive) {
      ::close(own);  // zip_fdopen closes it only on success
      throwOpenError(_path, code);
    }
    ++_handedOut;
    return ZipPtr(archive);
  }

 private:
  std::string _path;
  paths::UniqueFd _fd;
  uint64_t _size = 0;
  struct stat _status {};
  int _handedOut = 0;
};

bool isFolderName(std::string_view name) { return text::endsWith(name, "/") || text::endsWith(name, "\\"); }

bool isSymbolicLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

uint64_t declaredSize(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw FormatError("Bundle entry without a size: " + name);
  return st.size;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The file entries to write, in archive order. A name that occurs twice is
// written once, with the later entry, as a sequential unpack would leave it.
Plan plan(zip_t* archive, const std::string& folder) {
  Plan out;
  std::unordered_map<std::string, size_t> byTarget;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    std::string name(raw);
    if (isFolderName(name)) continue;
    ++out.fileEntries;
    if (paths::isAbsolute(name) || isSymbolicLink(archive, index)) continue;
    std::string target = paths::normalize(folder + "/" + name);
    if (!paths::isInside(target, folder)) continue;
    if (auto it = byTarget.find(target); it != byTarget.end()) out.entries[it->second].index = kNotWritten;
    byTarget[target] = out.entries.size();
    out.entries.push_back({index, name, target, declaredSize(archive, index, name)});
  }
  for (const auto& e : out.entries)
    if (e.index != kNotWritten) out.declaredTotal = saturatingAdd(out.declaredTotal, e.declaredSize);
  return out;
}

// Refuses, before anything is written, a bundle that would fill the disk.
void checkLimits(const Plan& plan, uint64_t bundleSize, const std::string& bundle, const std::string& folder,
                 const BundleUnpacker::Limits& limits) {
  const uint64_t total = plan.declaredTotal;
  if (total > limits.maxTotalBytes)
    throw FormatError("Bundle unpacks to " + readableBytes(total) + ", more than the limit of " +
                      readableBytes(limits.maxTotalBytes) + " (max_bundle_bytes): " + bundle);
  if (total > limits.expansionFloorBytes && total / std::max<uint64_t>(bundleSize, 1) >= limits.maxExpansion)
    throw FormatError("Bundle of " + readableBytes(bundleSize) + " unpacks to " + readableBytes(total) +
                      ", more than " + std::to_string(limits.maxExpansion) +
                      " times its size (max_bundle_expansion): " + bundle);
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return;  // unknown: the writes will tell
  uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (saturatingAdd(total, limits.freeSpaceMarginBytes) > available)
    throw FileSystemError("Not enough free space to unpack the bundle: it needs " + readableBytes(total) +
                              " and a reserve of " + reserveText(limits.freeSpaceMarginBytes) +
                              " is kept free; " + readableBytes(available) + " are free",
                          folder);
}

void makeParents(const std::string& target) {
  std::string dir = paths::dirname(target);
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    throw FileSystemError(std::string("Cannot create folder: ") + std::strerror(errno), dir);
}

void writeAll(int fd, const char* p, size_t left, const std::string& target) {
  while (left > 0) {
    ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(std::string("Cannot write file: ") + std::strerror(errno), target);
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
}

// Inflates one entry, never past the size its directory entry declares: a
// lying header cannot make it write more than the limits allowed for.
void writeEntry(zip_t* archive, const Entry& entry, std::vector<char>& buffer) {
  makeParents(entry.target);
  ZipFilePtr source(zip_fopen_index(archive, entry.index, 0));
  if (!source) throw FormatError(std::string("Cannot open bundle entry: ") + zip_strerror(archive));
  paths::UniqueFd fd(::open(entry.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw FileSystemError(std::string("Cannot write file: ") + std::strerror(errno), entry.target);
  uint64_t written = 0;
  while (true) {
    // One byte more than is left shows an entry that grows past its size.
    uint64_t want = std::min<uint64_t>(buffer.size(), entry.declaredSize - written + 1);
    zip_int64_t got = zip_fread(source.get(), buffer.data(), want);
    if (got < 0)  // also where a CRC mismatch shows, after the bytes were read
      throw FormatError("Corrupt bundle entry " + entry.name + ": " + zip_file_strerror(source.get()));
    if (got == 0) break;
    if (static_cast<uint64_t>(got) > entry.declaredSize - written)
      throw FormatError("Bundle entry " + entry.name + " holds more than its declared " +
                        readableBytes(entry.declaredSize));
    writeAll(fd.get(), buffer.data(), static_cast<size_t>(got), entry.target);
    written += static_cast<uint64_t>(got);
  }
  if (written != entry.declaredSize)
    throw FormatError("Corrupt bundle entry " + entry.name + ": " + std::to_string(written) + " bytes instead of " +
                      std::to_string(entry.declaredSize));
}

// Joins the threads it holds when it goes, however the scope is left.
struct ThreadGroup {
  std::vector<std::thread> threads;
  ~ThreadGroup() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

}  // namespace

BundleUnpacker::Limits BundleUnpacker::Limits::fromSettings() {
  Limits limits;
  limits.maxTotalBytes = static_cast<uint64_t>(settings::integer(
      "max_bundle_bytes", static_cast<long long>(limits.maxTotalBytes), 1, std::numeric_limits<long long>::max()));
  limits.maxExpansion = static_cast<uint64_t>(
      settings::integer("max_bundle_expansion", static_cast<long long>(limits.maxExpansion), 1, 1'000'000'000));
  return limits;
}

void BundleUnpacker::unpack(const std::string& bundle, const std::string& folderIn, const Options& options) {
  const std::string folder = paths::normalize(folderIn);
  OpenBundle source(bundle);
  ZipPtr first = source.archive();
  Plan planned = plan(first.get(), folder);
  checkLimits(planned, source.size(), bundle, folder, options.limits);
  std::vector<Entry>& entries = planned.entries;
  const size_t fileEntries = planned.fileEntries;
  if (options.stamp) {
    *options.stamp = BundleStamp::ofArchive(bundle, source.status(), first.get());
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const auto& e : entries)
      if (e.index != kNotWritten) files.emplace_back(e.target.substr(folder.size() + 1), e.declaredSize);
    options.stamp->setFiles(files);
    options.stamp->setFileEntries(fileEntries);
  }
  if (options.onDirectory) {
    std::vector<std::string> targets;
    for (const auto& e : entries)
      if (e.index != kNotWritten) targets.push_back(e.target);
    options.onDirectory(fileEntries, targets);
  }

  // Entries that are not written still count towards the progress.
  std::mutex progressMutex;
  size_t done = 0;
  auto countOne = [&] {
    std::lock_guard lock(progressMutex);
    ++done;
    if (options.onEntry) options.onEntry(done, fileEntries);
  };
  for (size_t skipped = entries.size(); skipped < fileEntries; ++skipped) countOne();

  // The first target goes first; the others keep archive order.
  size_t start = 0;
  if (!options.firstTarget.empty()) {
    const std::string firstTarget = paths::normalize(options.firstTarget);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.index != kNotWritten && e.target == firstTarget; });
    if (it != entries.end()) {
      if (options.checkFirstTarget) options.checkFirstTarget(it->declaredSize);
      std::rotate(entries.begin(), it, it + 1);
      std::vector<char> buffer(256 * 1024);
      writeEntry(first.get(), entries.front(), buffer);
      countOne();
      start = 1;
      if (options.onFirstWritten) options.onFirstWritten();
    }
  }

  std::atomic<size_t> next{start};
  std::atomic<bool> failed{false};
  std::exception_ptr firstError;
  std::mutex errorMutex;

  auto work = [&](zip_t* archive) {
    std::vector<char> buffer(256 * 1024);
    while (!failed) {
      size_t i = next++;
      if (i >= entries.size()) return;
      try {
        if (entries[i].index != kNotWritten) writeEntry(archive, entries[i], buffer);
        countOne();
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed = true;
      }
    }
  };

  // A zip_t is not thread-safe: each helper has a handle of its own, all made
  // before any thread starts.
  std::vector<ZipPtr> extra;
  unsigned helpers = (options.threads > 1 && entries.size() >= 8) ? options.threads - 1 : 0;
  for (unsigned t = 0; t < helpers; ++t) {
    ZipPtr archive = source.archive();
    if (!archive) break;
    extra.push_back(std::move(archive));
  }
  {
    ThreadGroup pool;
    try {
      for (auto& archive : extra) pool.threads.emplace_back(work, archive.get());
    } catch (...) {
      failed = true;  // the threads already started stop after their entry
      throw;
    }
    work(first.get());
  }
  if (firstError) std::rethrow_exception(firstError);
  if (options.stamp && !source.unchanged()) *options.stamp = BundleStamp();
}

}  // namespace qen
