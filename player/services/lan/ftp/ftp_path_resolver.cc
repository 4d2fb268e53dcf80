/*
 * Maps the paths a client names onto files below one root folder and carries out the file
 * operations there. A path is first normalised as text, then its parent folder is opened from the
 * root, and the last name is used relative to that descriptor. Lookups go through openat2 where
 * the kernel has it and otherwise name by name, refusing links on the way. Failures are thrown as
 * FtpFileError with an errno value. Apart from the root path, the one shared state is the flag
 * that openat2 is missing.
 */
#include "services/lan/ftp/ftp_path_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace qen {

namespace {

// Drops empty parts and "." but keeps "..", which virtualPath resolves: "/a//./b/" gives "a" and
// "b". At the last part end equals the size, so start passes it and the loop ends.
std::vector<std::string> splitVirtual(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The default argument is evaluated at the call, so the error carries the place that called fail.
[[noreturn]] void fail(const std::string& what, int code, std::source_location where = std::source_location::current()) {
  throw FtpFileError(what + ": " + std::strerror(code), code, where);
}

std::int64_t modifiedSeconds(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtim.tv_sec); }

// A folder's own st_size says nothing useful to a client, so anything but a plain file gets size
// 0.
FtpEntry entryOf(const std::string& name, const struct stat& st) {
  return FtpEntry{name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
                  modifiedSeconds(st)};
}

// Only plain files and folders are shown and served: links are never
// followed and special files (pipes, devices) could block a reader.
bool isServed(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// A file with a second name (a hard link) may be reached from outside the
// folder under that other name: it is neither read nor written.
bool hasOneName(const struct stat& st) { return st.st_nlink <= 1; }

// Every name handed to a system call is checked as the kernel will read it:
// a C string ends at its first NUL, so "..\0x" would be ".." to the kernel.
void checkName(const std::string& name) {
  if (name.empty() || std::strlen(name.c_str()) != name.size() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    fail("Bad path", EILSEQ);
}

// openat2 confines the whole lookup to the folder `dir` in the kernel: no
// "..", absolute path or link (symbolic or magic) may lead out of it.
// Kernels before 5.6 lack it (ENOSYS); the caller then walks name by name.
std::atomic<bool> openat2Missing{false};

// Returns a descriptor, or -1 with errno set, or -2 when the caller has to do the lookup itself.
// Callers must test for -2 before they treat a negative value as an error.
int openBeneath(int dir, const char* relative, int flags, mode_t mode) {
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 rejects a mode given without O_CREAT, unlike openat, which ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    // Only ENOSYS means the call is missing; any other error is a real answer and must not lead to
    // the fallback. The flag needs no ordering: a thread that sees it late just makes one more
    // failing call.
    if (fd >= 0 || errno != ENOSYS) {
      // Leaving the folder shows as EXDEV; to the client it is not there to use.
      if (fd < 0 && errno == EXDEV) errno = EACCES;
      return static_cast<int>(fd);
    }
    openat2Missing.store(true, std::memory_order_relaxed);
  }
  return -2;  // not available: walk
}

}  // namespace

// Trailing slashes go so that diskPath can append "/name" directly. A root of "/" keeps its one
// character.
FtpPathResolver::FtpPathResolver(std::string rootFolder) : _root(std::move(rootFolder)) {
  while (_root.size() > 1 && _root.back() == '/') _root.pop_back();
}

// Resolves the path purely as text, without looking at the disk. From "/a/b", "../c" gives "/a/c",
// "/x" gives "/x", and "../../.." gives "/", because ".." at the root has nothing left to remove.
std::string FtpPathResolver::virtualPath(const std::string& current, const std::string& argument) {
  std::vector<std::string> result;
  auto apply = [&](const std::string& path) {
    for (auto& part : splitVirtual(path)) {
      if (part == "..") {
        if (!result.empty()) result.pop_back();
      } else {
        result.push_back(part);
      }
    }
  };
  if (argument.empty() || argument.front() != '/') apply(current);
  apply(argument);
  std::string out;
  for (const auto& part : result) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Gives a path as text; the operations here do not use it but open names from the root's
// descriptor. With the root "/srv/x", "/a/../b" becomes "/srv/x/b".
std::string FtpPathResolver::diskPath(const std::string& virtualPath) const {
  std::string normal = FtpPathResolver::virtualPath("/", virtualPath);
  return normal == "/" ? _root : _root + normal;
}

// The root is opened afresh for each operation. Links in the root path itself are followed, as
// that path comes from the constructor and not from a client.
OwnedFd FtpPathResolver::_openRoot() const {
  OwnedFd fd(::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("Cannot open the root folder", errno);
  return fd;
}

// Opens the folder reached by the first count names. Callers that need a parent leave out the last
// name; a count of 0 gives the root.
OwnedFd FtpPathResolver::_walk(const std::vector<std::string>& parts, size_t count) const {
  OwnedFd fd = _openRoot();
  if (count == 0) return fd;
  std::string relative;
  // All names are checked before the first lookup, so both ways below work with the same checked
  // names.
  for (size_t i = 0; i < count; ++i) {
    checkName(parts[i]);
    relative += (i ? "/" : "") + parts[i];
  }
  int beneath = openBeneath(fd.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (beneath != -2) {
    // A link where a folder was expected is simply no folder.
    if (beneath < 0) fail("No such folder", errno == ELOOP ? ENOTDIR : errno);
    return OwnedFd(beneath);
  }
  // Each folder is opened relative to the one before and without following a link. A single openat
  // with the joined path would apply O_NOFOLLOW to its last name only.
  for (size_t i = 0; i < count; ++i) {
    OwnedFd next(::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved first, because building the message may change errno.
      int code = errno;
      fail("No such folder", code == ELOOP ? ENOTDIR : code);
    }
    fd = std::move(next);
  }
  return fd;
}

// Returns a bare descriptor or -1 with errno set, and the caller takes ownership. The flags must
// include O_NOFOLLOW, since plain openat has nothing else to stop it at a link.
int FtpPathResolver::_openLeaf(const Leaf& leaf, int flags, mode_t mode) {
  checkName(leaf.name);
  int fd = openBeneath(leaf.parent.get(), leaf.name.c_str(), flags, mode);
  if (fd != -2) return fd;
  return ::openat(leaf.parent.get(), leaf.name.c_str(), flags, mode);
}

// Splits a path into an open parent folder and a last name: for "/a/b/c.txt" it opens "/a/b" and
// keeps "c.txt". The root has no parent, so it is refused here for each operation that goes
// through this method.
FtpPathResolver::Leaf FtpPathResolver::_openParent(const std::string& virtualPath) const {
  auto parts = splitVirtual(FtpPathResolver::virtualPath("/", virtualPath));
  if (parts.empty()) fail("Not allowed on the root folder", EPERM);
  checkName(parts.back());
  Leaf leaf{_walk(parts, parts.size() - 1), parts.back()};
  return leaf;
}

OwnedFd FtpPathResolver::openFolder(const std::string& virtualPath) const {
  auto parts = splitVirtual(FtpPathResolver::virtualPath("/", virtualPath));
  return _walk(parts, parts.size());
}

OwnedFd FtpPathResolver::openForReading(const std::string& virtualPath, std::uint64_t offset) const {
  Leaf leaf = _openParent(virtualPath);
  // Without O_NONBLOCK, opening a pipe that has no writer would hang before fstat could show what
  // it is.
  OwnedFd fd(_openLeaf(leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) fail("Cannot open file", errno == ELOOP ? ENOENT : errno);
  struct stat st {};
  // The checks look at the opened descriptor, not at the path, so the file cannot be exchanged
  // between check and use.
  if (::fstat(fd.get(), &st) != 0) fail("Cannot read file", errno);
  if (!S_ISREG(st.st_mode)) fail("Not a plain file", S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
  if (!hasOneName(st)) fail("File has other names", EACCES);
  // An offset equal to the size is accepted and simply leaves nothing to read.
  if (offset > static_cast<std::uint64_t>(st.st_size)) fail("Restart offset beyond the end of the file", EINVAL);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail("Cannot seek", errno);
  return fd;
}

OwnedFd FtpPathResolver::openForWriting(const std::string& virtualPath, WriteMode mode, std::uint64_t offset) const {
  Leaf leaf = _openParent(virtualPath);
  // O_TRUNC is left out on purpose: it would empty the file before the checks below have run.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (mode == WriteMode::Append) flags |= O_APPEND;
  OwnedFd fd(_openLeaf(leaf, flags, 0644));
  if (!fd) fail("Cannot create file", errno == ELOOP ? EACCES : errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("Cannot write file", errno);
  if (!S_ISREG(st.st_mode)) fail("Not a plain file", S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  if (!hasOneName(st)) fail("File has other names", EACCES);
  // Truncate only now that the file is known to be a plain file.
  std::uint64_t keep = mode == WriteMode::Replace ? 0 : mode == WriteMode::Resume ? offset : st.st_size;
  // For a file of 1000 bytes, Replace keeps 0, and Resume at 400 keeps 400 and drops the other
  // 600. An offset beyond the end is refused, as ftruncate would fill the gap with zeros.
  if (mode == WriteMode::Resume && offset > static_cast<std::uint64_t>(st.st_size))
    fail("Restart offset beyond the end of the file", EINVAL);
  // Append needs neither step, because O_APPEND puts each write at the current end of the file.
  if (mode != WriteMode::Append) {
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) fail("Cannot write file", errno);
    if (::lseek(fd.get(), static_cast<off_t>(keep), SEEK_SET) < 0) fail("Cannot seek", errno);
  }
  // Non-blocking mode was needed only for the open; the writes that follow are ordinary blocking
  // ones.
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Prepares an upload that leaves the present file alone until commit. The target is checked before
// the part file is created, so a refused upload leaves nothing behind.
FtpPathResolver::Replacement FtpPathResolver::openForReplacing(const std::string& virtualPath) const {
  Leaf leaf = _openParent(virtualPath);
  // What the upload will replace must be a plain file of one name, or nothing.
  struct stat st {};
  bool replacing = false;
  // The lookup describes a link itself rather than its target, so a link fails the plain file test
  // below and is refused.
  if (::fstatat(leaf.parent.get(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    replacing = true;
    if (S_ISDIR(st.st_mode)) fail("Not a plain file", EISDIR);
    if (!S_ISREG(st.st_mode)) fail("Not a plain file", EACCES);
    if (!hasOneName(st)) fail("File has other names", EACCES);
  } else if (errno != ENOENT) {
    fail("Cannot create file", errno);
  }
  std::string partName;
  // Created in the target's own folder, so that commit can be a rename within it. The leaf's parts
  // are moved away only after this call has used them.
  OwnedFd file = FtpPartFile::create(leaf.parent.get(), leaf.name, partName);
  auto part = std::make_shared<FtpPartFile>(std::move(leaf.parent), std::move(partName), std::move(leaf.name),
                                            replacing);
  // The write descriptor and the part file are separate: closing the first does not publish
  // anything, and the file is deleted when the last holder of the second lets go without a commit.
  return Replacement{std::move(file), std::move(part)};
}

FtpEntry FtpPathResolver::stat(const std::string& virtualPath) const {
  std::string normal = FtpPathResolver::virtualPath("/", virtualPath);
  struct stat st {};
  // _openParent refuses the root, so it is read through its own descriptor and named "/".
  if (normal == "/") {
    OwnedFd root = _openRoot();
    if (::fstat(root.get(), &st) != 0) fail("Cannot read folder", errno);
    return entryOf("/", st);
  }
  Leaf leaf = _openParent(normal);
  if (::fstatat(leaf.parent.get(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("No such file", errno);
  // Links and special files give the same error as a missing name.
  if (!isServed(st)) fail("No such file", ENOENT);
  return entryOf(leaf.name, st);
}

std::vector<FtpEntry> FtpPathResolver::list(const std::string& virtualPath, size_t maxEntries) const {
  FtpEntry self = stat(virtualPath);
  // A path to a plain file lists as that one file.
  if (!self.isFolder) return {self};
  OwnedFd folder = openFolder(virtualPath);
  // closedir also closes the descriptor given to fdopendir. The copy is spent on that, while
  // folder stays open for the fstatat calls.
  int scanFd = ::dup(folder.get());
  if (scanFd < 0) fail("Cannot read folder", errno);
  DIR* dir = ::fdopendir(scanFd);
  if (!dir) {
    int code = errno;
    ::close(scanFd);
    fail("Cannot read folder", code);
  }
  std::vector<FtpEntry> entries;
  // The limit counts entries that are kept, in the order the folder yields them. Sorting comes
  // afterwards, so a shortened list need not hold the first names of the alphabet.
  while (entries.size() < maxEntries) {
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (!item) break;
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry deleted since readdir is passed over instead of failing the whole listing.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isServed(st)) continue;
    entries.push_back(entryOf(name, st));
  }
  ::closedir(dir);
  // Compares bytes, so "B" sorts before "a".
  std::sort(entries.begin(), entries.end(), [](const FtpEntry& a, const FtpEntry& b) { return a.name < b.name; });
  return entries;
}

void FtpPathResolver::makeFolder(const std::string& virtualPath) const {
  Leaf leaf = _openParent(virtualPath);
  // Fails with EEXIST if the name is taken by anything, even a link.
  if (::mkdirat(leaf.parent.get(), leaf.name.c_str(), 0755) != 0) fail("Cannot create folder", errno);
}

void FtpPathResolver::removeFolder(const std::string& virtualPath) const {
  Leaf leaf = _openParent(virtualPath);
  // AT_REMOVEDIR removes empty folders only; one with content fails and is left as it is.
  if (::unlinkat(leaf.parent.get(), leaf.name.c_str(), AT_REMOVEDIR) != 0) fail("Cannot remove folder", errno);
}

// Removes the name itself: for a link its target stays, and a file with further hard links lives
// on under those.
void FtpPathResolver::removeFile(const std::string& virtualPath) const {
  Leaf leaf = _openParent(virtualPath);
  struct stat st {};
  if (::fstatat(leaf.parent.get(), leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("No such file", errno);
  if (S_ISDIR(st.st_mode)) fail("Is a folder", EISDIR);
  if (::unlinkat(leaf.parent.get(), leaf.name.c_str(), 0) != 0) fail("Cannot delete file", errno);
}

// Both parents are opened and held first, so the rename works on two descriptors and two single
// names. An existing file at the new name is replaced in one step, and a link is moved as a link.
// A move to another file system fails, as nothing is copied.
void FtpPathResolver::rename(const std::string& fromVirtualPath, const std::string& toVirtualPath) const {
  Leaf from = _openParent(fromVirtualPath);
  Leaf to = _openParent(toVirtualPath);
  if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0)
    fail("Cannot rename", errno);
}

}  // namespace qen
