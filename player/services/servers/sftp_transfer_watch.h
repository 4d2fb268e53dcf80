#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace qen {

// How far one SFTP download got, shared by the worker thread that copies the
// file and the main loop that watches it. A server that keeps the connection
// open but sends next to nothing would otherwise hold a download (and a
// worker thread) for hours: the watch cuts the connection instead, so the
// download fails as a cut transfer does.
//
// Once the remote file is open, every window of `windowMs` must bring at
// least `minBytes` of it; before that, connecting, logging in and opening the
// file get `setupMs`. Cutting shuts the session's socket down, which ends
// whatever libssh is blocked on; the socket is only touched while the
// session has it attached, so a closed descriptor number is never hit.
class SftpTransferWatch {
 public:
  SftpTransferWatch(std::uint64_t minBytes, unsigned windowMs, unsigned setupMs);
  SftpTransferWatch(const SftpTransferWatch&) = delete;
  SftpTransferWatch& operator=(const SftpTransferWatch&) = delete;

  // Worker side.
  // The session's connected socket; cut at once if the watch already gave up.
  void attach(int fd);
  // Before the session closes its socket.
  void detach();
  // The remote file is open: the windows start now.
  void copying();
  void advanced(std::uint64_t bytes);
  // Whether the connection was cut (a stall or an abandoned download).
  bool cut() const;

  // Main loop side.
  // Looks at the time passed (monotonic µs); cuts the connection when the
  // window that ended brought too little. Returns false once it gave up.
  bool check(std::int64_t nowUs);
  // The download's owner went away: nothing waits for the copy any more.
  void abandon();
  bool stalled() const;
  // Why a stalled download failed.
  std::string stallText() const;
  // How often `check` should look.
  unsigned checkIntervalMs() const;

 private:
  void _cutLocked();

  const std::uint64_t _minBytes;
  const std::int64_t _windowUs;
  const std::int64_t _setupUs;
  mutable std::mutex _mutex;
  int _fd = -1;
  bool _cut = false;
  bool _stalled = false;
  bool _copying = false;
  std::int64_t _windowStart;
  std::uint64_t _bytes = 0;
  std::uint64_t _bytesAtWindowStart = 0;
};

}  // namespace qen
