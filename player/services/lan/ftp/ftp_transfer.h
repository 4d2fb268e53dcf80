#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"
#include "services/lan/ftp/owned_fd.h"

namespace qen {

// Moves the bytes of one transfer between a data connection and a file.
// The main loop only waits for the socket to be ready; the copying (socket
// into file, file into socket) happens in bounded jobs on worker threads, so
// frames keep coming however fast the peer sends and however slow the disk
// is. Nothing is ever held in memory beyond one buffer.
class FtpTransfer {
 public:
  enum class Result { Done, PeerGone, TimedOut, FileFailed, TooLarge };
  struct Outcome {
    Result result = Result::Done;
    std::uint64_t bytes = 0;
    int fileError = 0;  // errno of a failed file call
  };
  using Progress = std::function<void()>;

  // Socket until its end into `file` (at its current position), at most
  // `maxBytes`; `idleMs` without a byte ends it as TimedOut.
  static Task<Outcome> receive(GObjectPtr<GSocket> data, OwnedFd file, std::uint64_t maxBytes, int idleMs,
                               Progress onProgress);
  // `file` from its current position to its end into the socket.
  static Task<Outcome> send(GObjectPtr<GSocket> data, OwnedFd file, int idleMs, Progress onProgress);
  // A text (a listing) into the socket.
  static Task<Outcome> sendText(GObjectPtr<GSocket> data, std::string text, int idleMs);

  static constexpr size_t bufferBytes = 1 << 20;
};

}  // namespace qen
