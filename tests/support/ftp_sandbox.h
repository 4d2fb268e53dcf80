#pragma once

// A folder served over FTP inside a parent folder that holds sentinels (a
// file, a folder with a file in it, and a file in the parent's parent), with
// a record of everything around the served folder: names, kinds, sizes,
// contents and times, access times included (set far in the past, so that
// any read or listing by the server moves them). Used by the tests and the
// FTP fuzz target to show that nothing outside the served folder was
// created, read, listed, renamed or changed.

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qen::testing {

class FtpSandbox {
 public:
  static constexpr const char* secretText = "sentinel secret: never served";

  // Makes <base>/parent/{secret.txt, sentinel-dir/inner.txt, root/} and
  // <base>/outer-secret.txt; `root()` is what the server serves. A `token`
  // goes into every sentinel's name and content ("secret<token>.txt"), so
  // that a client that never saw it cannot name them or send their content.
  explicit FtpSandbox(std::string base, std::string token = "") : _base(std::move(base)), _token(std::move(token)) {
    g_mkdir_with_parents((parent() + "/" + sentinelDirName()).c_str(), 0755);
    g_mkdir_with_parents(root().c_str(), 0755);
    writeFile(parent() + "/" + secretName(), secretContent());
    writeFile(parent() + "/" + sentinelDirName() + "/inner.txt", secretContent());
    writeFile(_base + "/" + outerName(), secretContent());
    ageAccessTimes();
    _before = snapshot();
  }

  std::string secretName() const { return "secret" + _token + ".txt"; }
  std::string sentinelDirName() const { return "sentinel" + _token + "-dir"; }
  std::string outerName() const { return "outer-secret" + _token + ".txt"; }
  std::string secretContent() const { return secretText + _token; }

  std::string parent() const { return _base + "/parent"; }
  std::string root() const { return _base + "/parent/root"; }

  // Everything outside the root, as it is now: one line of facts for each
  // watched path, in a fixed order. (Held by position, not keyed by path:
  // paths that carry the token are never compared, so a fuzzer that watches
  // comparisons never sees them.)
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    record(out);
    return out;
  }
  // What differs outside the root since the sandbox was made; "" when nothing.
  std::string changesOutside() const {
    auto now = snapshot();
    auto paths = watched();
    std::string report;
    for (size_t i = 0; i < paths.size(); ++i)
      if (now[i] != _before[i]) report += _base + paths[i] + ": " + _before[i] + " -> " + now[i] + "\n";
    return report;
  }

 private:
  static void writeFile(const std::string& path, const std::string& content) {
    g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()), nullptr);
  }

  // Access times a day older than anything: relatime then updates them on
  // the next read or listing.
  void ageAccessTimes() const {
    for (const std::string& rel : watched()) {
      std::string path = _base + rel;
      struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  // Only stat data, never a listing or a read: the record itself must not
  // move an access time. New or removed names show in their folder's
  // modification time.
  // Only stat data, never a listing or a read: the record itself must not
  // move an access time. New or removed names show in their folder's
  // modification time.
  void record(std::vector<std::string>& out) const {
    for (const std::string& rel : watched()) {
      std::string path = _base + rel;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        out.push_back("missing");
        continue;
      }
      out.push_back(std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " m" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " a" +
                    std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " c" +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
    }
  }

  // Everything outside the root, relative to the base.
  std::vector<std::string> watched() const {
    return {"", "/" + outerName(), "/parent", "/parent/" + secretName(), "/parent/" + sentinelDirName(),
            "/parent/" + sentinelDirName() + "/inner.txt"};
  }

  std::string _base;
  std::string _token;
  std::vector<std::string> _before;
};

}  // namespace qen::testing
