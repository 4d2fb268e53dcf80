#pragma once

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/paths.h"

namespace qen::testing {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    gchar* made = g_dir_make_tmp("qen-test-XXXXXX", nullptr);
    _path = made ? made : "";
    g_free(made);
  }
  ~TempDir() {
    try {
      paths::removeTree(_path);
    } catch (...) {
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  std::string operator/(const std::string& rel) const { return _path + "/" + rel; }

  // Writes `content` to `rel`, creating its folders.
  std::string write(const std::string& rel, const std::string& content) const {
    std::string full = *this / rel;
    g_mkdir_with_parents(paths::dirname(full).c_str(), 0755);
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string _path;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder, hidden ones included, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
    g_dir_close(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qen::testing
