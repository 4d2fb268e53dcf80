#pragma once

#include <gio/gio.h>

#include <string>

#include "core/glib_ptr.h"
#include "core/task.h"

namespace qen {

// The control connection of one FTP session: command lines in, replies out.
// Lines are bounded in length; replies are queued and sent in order without
// ever making the caller wait, so a transfer and the command loop can both
// answer on it.
class FtpControlChannel {
 public:
  struct Read {
    enum class Kind { Line, Closed, TimedOut, TooLong };
    Kind kind = Kind::Closed;
    std::string line;  // without its line end and telnet commands
  };

  FtpControlChannel(GObjectPtr<GSocket> socket, size_t maxLineBytes, int writeTimeoutMs);
  FtpControlChannel(const FtpControlChannel&) = delete;
  FtpControlChannel& operator=(const FtpControlChannel&) = delete;
  ~FtpControlChannel();

  // The next line; TimedOut when nothing complete came within `timeoutMs`.
  Task<Read> readLine(int timeoutMs);
  // Queues one reply ("226 Done"; multi-line texts carry their own CRLFs
  // inside). A peer that stops reading its replies is cut off.
  void reply(const std::string& text);
  // Waits until every queued reply has been sent (or the peer is gone).
  Task<void> flush();
  // Stops both directions; pending and later reads see the end.
  void shutdown();
  // Stops reading only: pending and later reads see the end, while queued
  // replies still go out.
  void stopReading();

  bool broken() const { return _broken; }
  GSocket* socket() const { return _socket.get(); }

  static constexpr size_t maxQueuedReplyBytes = 64 * 1024;

 private:
  bool _takeLine(std::string& line);
  void _sendSome();
  Task<void> _drain();

  GObjectPtr<GSocket> _socket;
  size_t _maxLineBytes;
  int _writeTimeoutMs;
  std::string _inbox;
  size_t _scanned = 0;  // bytes of _inbox known to hold no line feed
  std::string _outbox;
  bool _draining = false;
  bool _broken = false;
  TaskScope _tasks;  // last: destroyed first
};

}  // namespace qen
