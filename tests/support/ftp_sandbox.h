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

#include <map>
#include <string>

namespace qen::testing {

class FtpSandbox {
 public:
  static constexpr const char* secretText = "sentinel secret: never served";

  // Makes <base>/parent/{secret.txt, sentinel-dir/inner.txt, root/} and
  // <base>/outer-secret.txt; `root()` is what the server serves.
  explicit FtpSandbox(std::string base) : _base(std::move(base)) {
    g_mkdir_with_parents((parent() + "/sentinel-dir").c_str(), 0755);
    g_mkdir_with_parents(root().c_str(), 0755);
    writeFile(parent() + "/secret.txt", secretText);
    writeFile(parent() + "/sentinel-dir/inner.txt", secretText);
    writeFile(_base + "/outer-secret.txt", secretText);
    ageAccessTimes();
    _before = snapshot();
  }

  std::string parent() const { return _base + "/parent"; }
  std::string root() const { return _base + "/parent/root"; }

  // Everything outside the root, as it is now.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    record(out);
    return out;
  }
  // What differs outside the root since the sandbox was made; "" when nothing.
  std::string changesOutside() const {
    auto now = snapshot();
    std::string report;
    for (const auto& [path, facts] : _before) {
      auto it = now.find(path);
      if (it == now.end())
        report += "gone: " + path + "\n";
      else if (it->second != facts)
        report += "changed: " + path + " (" + facts + " -> " + it->second + ")\n";
    }
    for (const auto& [path, facts] : now)
      if (!_before.count(path)) report += "new: " + path + "\n";
    return report;
  }

 private:
  static void writeFile(const std::string& path, const std::string& content) {
    g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()), nullptr);
  }

  // Access times a day older than anything: relatime then updates them on
  // the next read or listing.
  void ageAccessTimes() const {
    for (const char* rel : {"/parent/secret.txt", "/parent/sentinel-dir/inner.txt", "/parent/sentinel-dir",
                            "/outer-secret.txt", "/parent", ""}) {
      std::string path = _base + rel;
      struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  // Only stat data, never a listing or a read: the record itself must not
  // move an access time. New or removed names show in their folder's
  // modification time.
  void record(std::map<std::string, std::string>& out) const {
    for (const char* rel : {"", "/outer-secret.txt", "/parent", "/parent/secret.txt", "/parent/sentinel-dir",
                            "/parent/sentinel-dir/inner.txt"}) {
      std::string path = _base + rel;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      out[path] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " m" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " a" +
                  std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " c" +
                  std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
  }

  std::string _base;
  std::map<std::string, std::string> _before;
};

}  // namespace qen::testing
