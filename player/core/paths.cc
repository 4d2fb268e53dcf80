#include "core/paths.h"

#include <ftw.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "core/error.h"
#include "core/glib_ptr.h"

namespace qen::paths {

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

namespace {

// The segments of a path with "." and empty ones dropped and ".." applied;
// `keepLeadingUp` keeps ".." that climbs above a relative path's start.
std::vector<std::string_view> segments(std::string_view p, bool keepLeadingUp) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    auto seg = p.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
    } else if (seg == ".." && !(keepLeadingUp && (parts.empty() || parts.back() == ".."))) {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    pos = next + 1;
  }
  return parts;
}

}  // namespace

std::string normalize(std::string_view p) {
  std::string out;
  for (auto seg : segments(p, false)) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string normalizeAny(std::string_view p) {
  if (isAbsolute(p)) return normalize(p);
  std::string out;
  for (auto seg : segments(p, true)) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out.empty() ? "." : out;
}

std::string absoluteNormalized(std::string_view p, std::string_view base) {
  if (isAbsolute(p)) return normalize(p);
  std::string root;
  if (!base.empty()) {
    root = base;
  } else {
    GCharPtr cwd(g_get_current_dir());
    root = cwd.get();
  }
  return normalize(root + "/" + std::string(p));
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string dirname(std::string_view p) {
  GCharPtr d(g_path_get_dirname(std::string(p).c_str()));
  return d.get();
}

std::string basename(std::string_view p) {
  GCharPtr b(g_path_get_basename(std::string(p).c_str()));
  return b.get();
}

std::string stem(std::string_view p) {
  std::string name = basename(p);
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isInside(std::string_view p, std::string_view folder) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  if (prefix.back() != '/') prefix += '/';
  return p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix;
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace qen::paths

namespace qen::paths {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path) == 0 ? 0 : errno; }
}  // namespace

void removeTree(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) throw FileSystemError(std::string("Cannot delete: ") + std::strerror(errno), p);
    return;
  }
  int rc = ::nftw(p.c_str(), &removeEntry, 32, FTW_DEPTH | FTW_PHYS);
  if (rc != 0) throw FileSystemError(std::string("Cannot delete folder: ") + std::strerror(rc > 0 ? rc : errno), p);
}

}  // namespace qen::paths
