/*
 * Works on paths as plain text, asks the file system what a path is, and deletes whole trees. The
 * normalising functions share segments(), which splits a path and applies "." and "..", and differ
 * in how they put the pieces together again. removeTree() deals with the top entry itself and
 * leaves a folder's contents to the recursive removeContents(), so a folder is empty by the time
 * it is removed. The end of the code gives UniqueFd its closing and moving.
 */
#include "core/paths.h"

#include <dirent.h>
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
  // The views point into the text behind `p`, which must outlive the result.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    auto seg = p.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
    } else if (seg == ".." && !(keepLeadingUp && (parts.empty() || parts.back() == ".."))) {
      // With nothing left to take away, ".." is dropped here. "../a/../../b" leaves only "b",
      // while keepLeadingUp leaves "..", "..", "b".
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
  // normalize() starts its result with a slash whatever it is given, so `base` must itself be
  // absolute: "a" with "b" would give "/a/b".
  return normalize(root + "/" + std::string(p));
}

// `b` ends up below a non-empty `a` even when it looks absolute: "/a" and "/b" give "/a/b". With
// `a` empty, `b` comes back unchanged, leading slashes included.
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
  // A dot in first place belongs to the name: ".profile" stays whole, while "a.tar.gz" gives
  // "a.tar".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool isInside(std::string_view p, std::string_view folder) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  // The closing slash keeps "/ab" from counting as inside "/a"; the size test excludes the folder
  // itself.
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

// stat follows links, so a link whose target is missing counts as not existing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace qen::paths

namespace qen::paths {

namespace {

bool gone(int error) { return error == ENOENT; }

// Empties `dir` (a folder, already checked) depth first. Names are read in full
// before anything is removed, so one folder handle is open at a time whatever
// the depth. Whatever vanished meanwhile (another remover) counts as removed.
void removeContents(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (gone(errno)) return;
    throw FileSystemError(std::string("Cannot delete folder: ") + std::strerror(errno), dir);
  }
  std::vector<std::pair<std::string, bool>> children;  // name, known to be a folder
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A file system may report DT_UNKNOWN, so false only means "not known to be a folder". A
    // symbolic link reports its own type, so it is unlinked and its target left alone.
    children.emplace_back(name, e->d_type == DT_DIR);
  }
  ::closedir(d);
  for (const auto& [name, folder] : children) {
    std::string child = dir + "/" + name;
    if (!folder) {
      if (::unlink(child.c_str()) == 0 || gone(errno)) continue;
      // EISDIR shows that the entry is a folder after all; it then goes on to the folder steps
      // below.
      if (errno != EISDIR) throw FileSystemError(std::string("Cannot delete: ") + std::strerror(errno), child);
    }
    removeContents(child);
    if (::rmdir(child.c_str()) != 0 && !gone(errno))
      throw FileSystemError(std::string("Cannot delete folder: ") + std::strerror(errno), child);
  }
}

}  // namespace

void removeTree(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  // lstat describes a link itself, so a symbolic link to a folder is unlinked here and the target
  // keeps its contents.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && !gone(errno))
      throw FileSystemError(std::string("Cannot delete: ") + std::strerror(errno), p);
    return;
  }
  removeContents(p);
  if (::rmdir(p.c_str()) != 0 && !gone(errno))
    throw FileSystemError(std::string("Cannot delete folder: ") + std::strerror(errno), p);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release() empties `o` before reset() closes the descriptor held so far, so the moved one has a
  // single owner throughout.
  if (this != &o) reset(o.release());
  return *this;
}

// The old descriptor is closed before `fd` is taken over, so `fd` must not be the one already
// held. 0 is a valid descriptor; negative means none.
void UniqueFd::reset(int fd) {
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
}

}  // namespace qen::paths
