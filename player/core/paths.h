#pragma once

#include <string>
#include <string_view>

namespace qen::paths {

// `p` made absolute against the working directory (or `base`) and normalised:
// empty and "." segments and doubled separators dropped, ".." resolved
// lexically. Symbolic links are not resolved.
std::string absoluteNormalized(std::string_view p, std::string_view base = {});
std::string normalize(std::string_view absolutePath);
// Normalises an absolute or a relative path; a relative one stays relative
// (leading ".." kept, "." for nothing left).
std::string normalizeAny(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string dirname(std::string_view p);
std::string basename(std::string_view p);
// File name without its last extension ("a.b.vesk" -> "a.b").
std::string stem(std::string_view p);
bool isAbsolute(std::string_view p);
// True when `p` (normalised, absolute) lies strictly inside `folder`.
bool isInside(std::string_view p, std::string_view folder);

bool isRegularFile(const std::string& p);  // follows links, like a plain open
bool isDirectory(const std::string& p);
bool exists(const std::string& p);

// Deletes a file or folder with everything below it, never following
// symbolic links. Throws FileSystemError on failure; what is already gone,
// before or during the call (another remover at work), counts as removed.
void removeTree(const std::string& p);

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : _fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int _fd = -1;
};

}  // namespace qen::paths
