/*
 * Fingerprints a bundle archive and the files unpacked from it, so that an earlier unpack can be
 * recognised. Opening a bundle fills in the path digest, size, time and archive directory digest;
 * the file digest stays empty until setFiles supplies it. The stamp is stored as seven text lines,
 * and a missing or malformed field on reading gives no stamp. sameSource then compares the bundle
 * side and describesFolder the unpacked side; neither implies the other.
 */
#include "services/project/bundle_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/paths.h"
#include "core/text.h"

namespace qen {

namespace {

// Compared whole on reading, so changing this text makes stamps written earlier count as absent.
// Change it when the meaning or order of a field changes.
constexpr const char* kFormatLine = "qen-r workspace stamp 1";
// A stamp is a few lines; anything longer is not one.
constexpr gsize kMaxStampBytes = 4096;
// A version folder deeper than this is not one that an unpack wrote.
constexpr int kMaxFolderDepth = 64;

struct ChecksumFree {
  void operator()(GChecksum* c) const noexcept {
    if (c) g_checksum_free(c);
  }
};
using ChecksumPtr = std::unique_ptr<GChecksum, ChecksumFree>;

ChecksumPtr newDigest() { return ChecksumPtr(g_checksum_new(G_CHECKSUM_SHA256)); }

void add(GChecksum* digest, std::string_view bytes) {
  // Without the NUL that follows, name "a1" with size 2 and name "a" with size 12 would both feed
  // "a12" into the digest.
  g_checksum_update(digest, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  g_checksum_update(digest, reinterpret_cast<const guchar*>("\0"), 1);  // keeps fields apart
}

// Numbers go in as decimal text, so the digest does not depend on byte order.
void add(GChecksum* digest, uint64_t number) { add(digest, std::to_string(number)); }

int64_t modifiedNsOf(const struct stat& st) {
  // For example, 5 s and 7 ns become 5000000007.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string digestOfFiles(std::vector<std::pair<std::string, uint64_t>> files) {
  // The unpack and a folder listing may give the files in different orders; sorting makes the
  // digest independent of that.
  std::sort(files.begin(), files.end());
  auto digest = newDigest();
  for (const auto& [name, size] : files) {
    add(digest.get(), name);
    add(digest.get(), size);
  }
  // The checksum owns this string, so it is copied into the result before the digest is freed. An
  // empty list still gives a full digest, which leaves the empty string free to mean "not set".
  return g_checksum_get_string(digest.get());
}

// Regular files below `dir` (relative names), links and other kinds refused.
bool listFiles(int dirFd, const std::string& prefix, int depth, std::vector<std::pair<std::string, uint64_t>>& out) {
  if (depth > kMaxFolderDepth) return false;
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return false;
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks at the entry itself, not at a link's target, so a link falls through to the refusal
    // below.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISREG(st.st_mode)) {
      // A file "a.png" in the folder "img" is recorded as "img/a.png". Folders leave no record of
      // their own, so an empty one does not change the digest.
      out.emplace_back(prefix + name, static_cast<uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this fail if the folder was replaced by a link after the check above.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = sub >= 0 && listFiles(sub, prefix + name + "/", depth + 1, out);
    } else {
      ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

BundleStamp BundleStamp::ofArchive(const std::string& bundle, const struct stat& status, zip_t* archive) {
  BundleStamp stamp;
  stamp._bundleDigest = takeString(g_compute_checksum_for_string(G_CHECKSUM_SHA256, bundle.c_str(), -1));
  stamp._size = static_cast<uint64_t>(status.st_size);
  stamp._modifiedNs = modifiedNsOf(status);
  auto digest = newDigest();
  zip_int64_t count = zip_get_num_entries(archive, 0);
  add(digest.get(), static_cast<uint64_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // Names are taken as the raw bytes in the archive, without libzip's character set conversion.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
      // A fixed mark keeps the entry's place in the digest instead of leaving it out silently.
      add(digest.get(), "unreadable entry");
      continue;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
    add(digest.get(), st.name ? st.name : "");
    add(digest.get(), st.size);
    add(digest.get(), st.comp_size);
    add(digest.get(), st.crc);
    add(digest.get(), st.comp_method);
    // The two values share one number: system 3 with attributes 0x81A40000 gives 0x381A40000. Both
    // stay zero if they could not be read.
    add(digest.get(), (static_cast<uint64_t>(system) << 32) | attributes);
  }
  stamp._directoryDigest = g_checksum_get_string(digest.get());
  return stamp;
}

std::optional<BundleStamp> BundleStamp::ofBundle(const std::string& bundle) {
  int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Read from the open descriptor, so size and time belong to the same file as the archive even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (!archive) {
    ::close(fd);  // zip_fdopen closes it only on success
    return std::nullopt;
  }
  BundleStamp stamp = ofArchive(bundle, st, archive);
  // Closes the descriptor as well, since the archive took it over.
  zip_discard(archive);
  return stamp;
}

void BundleStamp::setFiles(const std::vector<std::pair<std::string, uint64_t>>& files) {
  _filesDigest = digestOfFiles(files);
}

std::optional<std::string> BundleStamp::_folderDigest(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::pair<std::string, uint64_t>> files;
  if (!listFiles(fd, "", 0, files)) return std::nullopt;
  return digestOfFiles(std::move(files));
}

bool BundleStamp::describesFolder(const std::string& folder) const {
  // Without setFiles there is nothing to compare with, so no folder matches, not even an empty
  // one.
  if (_filesDigest.empty()) return false;
  // Walks the folder anew on each call, comparing names and sizes; file contents are not read.
  auto digest = _folderDigest(folder);
  return digest && *digest == _filesDigest;
}

bool BundleStamp::sameSource(const BundleStamp& other) const {
  // The first test keeps two default-made stamps from matching on their empty fields. The file
  // digest and entry count are left out, as they describe the unpack and not the bundle.
  return !_directoryDigest.empty() && _bundleDigest == other._bundleDigest && _size == other._size &&
         _modifiedNs == other._modifiedNs && _directoryDigest == other._directoryDigest;
}

std::string BundleStamp::_toText() const {
  // The bundle path is stored as a hex digest, so a line break in a path cannot split a line.
  // _fromText expects this same order.
  return std::string(kFormatLine) + "\nbundle " + _bundleDigest + "\nsize " + std::to_string(_size) +
         "\nmodified " + std::to_string(_modifiedNs) + "\ndirectory " + _directoryDigest + "\nfiles " +
         _filesDigest + "\nentries " + std::to_string(_fileEntries) + "\n";
}

std::optional<BundleStamp> BundleStamp::_fromText(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Must come before the calls to value(), which index up to lines[6]. Lines after the seventh are
  // ignored.
  if (lines.size() < 7 || lines[0] != kFormatLine) return std::nullopt;
  auto value = [&](size_t i, std::string_view key) -> std::optional<std::string> {
    std::string prefix = std::string(key) + " ";
    if (!text::startsWith(lines[i], prefix)) return std::nullopt;
    return lines[i].substr(prefix.size());
  };
  auto bundle = value(1, "bundle"), size = value(2, "size"), modified = value(3, "modified"),
       directory = value(4, "directory"), files = value(5, "files"), entries = value(6, "entries");
  if (!bundle || !size || !modified || !directory || !files || !entries) return std::nullopt;
  auto sizeNumber = text::parseWholeNumber(*size);
  auto modifiedNumber = text::parseWholeNumber(*modified);
  auto entriesNumber = text::parseWholeNumber(*entries);
  // A negative size or count is refused, but a negative time is kept: it stands for a moment
  // before 1970.
  if (!sizeNumber || !modifiedNumber || !entriesNumber || *sizeNumber < 0 || *entriesNumber < 0)
    return std::nullopt;
  BundleStamp stamp;
  stamp._bundleDigest = *bundle;
  stamp._size = static_cast<uint64_t>(*sizeNumber);
  stamp._modifiedNs = *modifiedNumber;
  stamp._directoryDigest = *directory;
  stamp._filesDigest = *files;
  stamp._fileEntries = static_cast<size_t>(*entriesNumber);
  return stamp;
}

void BundleStamp::write(const std::string& path) const {
  const std::string text = _toText();
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    // Copied, because the error that owns the text is freed before the throw.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw FileSystemError("Cannot write workspace stamp: " + message, path);
  }
}

std::optional<BundleStamp> BundleStamp::read(const std::string& path) {
  struct stat st {};
  // Refuses links and oversized files before any content is loaded.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<gsize>(st.st_size) > kMaxStampBytes)
    return std::nullopt;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  GCharPtr owned(contents);
  // Checked again on what was really read, as the file may have grown since the lstat.
  if (length > kMaxStampBytes) return std::nullopt;
  return _fromText(std::string(contents, length));
}

}  // namespace qen
