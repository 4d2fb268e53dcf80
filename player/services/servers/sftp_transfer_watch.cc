/*
 * Judges a download's progress from a byte count and a window start kept under one mutex. The
 * worker adds bytes and attaches or detaches its socket, while the main loop calls check, which
 * opens a new window or shuts the socket down. Once set, the cut flag stays set.
 */
#include "services/servers/sftp_transfer_watch.h"

#include <glib.h>
#include <sys/socket.h>

#include <algorithm>

namespace qen {

namespace {

// 30000000 µs reads "30 s", 1500000 µs reads "1500 ms".
std::string durationText(std::int64_t us) {
  const std::int64_t ms = us / 1000;
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

SftpTransferWatch::SftpTransferWatch(std::uint64_t minBytes, unsigned windowMs, unsigned setupMs)
    : _minBytes(minBytes),
      _windowUs(static_cast<std::int64_t>(windowMs) * 1000),
      _setupUs(static_cast<std::int64_t>(setupMs) * 1000),
      _windowStart(g_get_monotonic_time()) {}

void SftpTransferWatch::attach(int fd) {
  std::lock_guard lock(_mutex);
  _fd = fd;
  // A cut made before the socket existed had nothing to shut down, so it is applied here.
  if (_cut) _cutLocked();
}

void SftpTransferWatch::detach() {
  std::lock_guard lock(_mutex);
  _fd = -1;
}

void SftpTransferWatch::copying() {
  std::lock_guard lock(_mutex);
  _copying = true;
  // Restarted so that time spent on setup does not count against the first window.
  _windowStart = g_get_monotonic_time();
  _bytesAtWindowStart = _bytes;
}

void SftpTransferWatch::advanced(std::uint64_t bytes) {
  std::lock_guard lock(_mutex);
  _bytes += bytes;
}

bool SftpTransferWatch::cut() const {
  std::lock_guard lock(_mutex);
  return _cut;
}

bool SftpTransferWatch::check(std::int64_t nowUs) {
  std::lock_guard lock(_mutex);
  // An abandoned download also ends here, but without being marked as stalled.
  if (_cut) return false;
  const std::int64_t allowed = _copying ? _windowUs : _setupUs;
  if (nowUs - _windowStart < allowed) return true;
  if (_copying && _bytes - _bytesAtWindowStart >= _minBytes) {
    _windowStart = nowUs;
    _bytesAtWindowStart = _bytes;
    return true;
  }
  _stalled = true;
  _cutLocked();
  return false;
}

void SftpTransferWatch::abandon() {
  std::lock_guard lock(_mutex);
  _cutLocked();
}

bool SftpTransferWatch::stalled() const {
  std::lock_guard lock(_mutex);
  return _stalled;
}

std::string SftpTransferWatch::stallText() const {
  std::lock_guard lock(_mutex);
  if (!_copying) return "Transfer stalled: the file did not start to arrive within " + durationText(_setupUs);
  return "Transfer stalled: less than " + std::to_string(_minBytes) + " bytes in " + durationText(_windowUs);
}

unsigned SftpTransferWatch::checkIntervalMs() const {
  // A quarter of the window, kept between 20 ms and 1 s: a 2000 ms window gives 500, a 30000 ms
  // one gives 1000.
  return static_cast<unsigned>(std::clamp<std::int64_t>(_windowUs / 1000 / 4, 20, 1000));
}

// The caller must hold the mutex, which keeps detach from clearing the descriptor during the
// shutdown.
void SftpTransferWatch::_cutLocked() {
  _cut = true;
  // Wakes libssh wherever it waits on the socket; the session closes it.
  if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

}  // namespace qen
