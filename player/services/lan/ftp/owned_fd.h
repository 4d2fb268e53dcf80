/*
 * Gives each descriptor one owner: copies are deleted, a move leaves -1 behind, and reset() does
 * the closing.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace qen {

// An open file descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : _fd(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other._fd, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return _fd; }
  // 0 is a valid descriptor, so only negative values count as empty.
  explicit operator bool() const { return _fd >= 0; }
  // `fd` must not be the one already held.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

 private:
  int _fd = -1;
};

}  // namespace qen
