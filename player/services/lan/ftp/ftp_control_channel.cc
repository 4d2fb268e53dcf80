/*
 * Turns a non-blocking socket into command lines and queued replies. readLine() collects bytes in
 * _inbox and cuts lines from it, waiting only when the socket has nothing to give. reply() appends
 * to _outbox and sends what fits at once; a single _drain() task sends the rest as the socket
 * becomes writable. _broken marks the connection as finished for both directions and makes the
 * sending loops stop.
 */
#include "services/lan/ftp/ftp_control_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/socket_wait.h"

namespace qen {

namespace {

constexpr unsigned char kTelnetIac = 0xFF;

// Telnet commands (IAC and the byte after it) that some clients put in front
// of ABOR; a doubled IAC stands for the byte 0xFF itself.
std::string withoutTelnet(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c != kTelnetIac) {
      out += raw[i];
      continue;
    }
    // The bytes FF F4 FF F2 before "ABOR" vanish, leaving "ABOR"; FF FF gives one FF. A lone FF at
    // the end is dropped.
    if (i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == kTelnetIac) out += raw[i];
    ++i;
  }
  return out;
}

}  // namespace

FtpControlChannel::FtpControlChannel(GObjectPtr<GSocket> socket, size_t maxLineBytes, int writeTimeoutMs)
    : _socket(std::move(socket)), _maxLineBytes(maxLineBytes), _writeTimeoutMs(writeTimeoutMs) {
  g_socket_set_blocking(_socket.get(), FALSE);
  // Clients send ABOR as urgent data; keep it in the stream with the rest.
  g_socket_set_option(_socket.get(), SOL_SOCKET, SO_OOBINLINE, 1, nullptr);
  g_socket_set_option(_socket.get(), SOL_SOCKET, SO_KEEPALIVE, 1, nullptr);
  // Replies are short and the client waits for each: without this, a reply
  // that follows another closely ("150" then "226") waits for the peer's
  // delayed acknowledgement, some 40 ms per transfer.
  g_socket_set_option(_socket.get(), IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

FtpControlChannel::~FtpControlChannel() {
  // _drain() waits on this socket, so it is cancelled before the close.
  _tasks.cancelAll();
  g_socket_close(_socket.get(), nullptr);
}

bool FtpControlChannel::_takeLine(std::string& line) {
  // Starts where the last search stopped, so a line arriving in pieces is not searched again from
  // its beginning.
  size_t end = _inbox.find('\n', _scanned);
  if (end == std::string::npos) {
    _scanned = _inbox.size();
    return false;
  }
  std::string raw = _inbox.substr(0, end);
  _inbox.erase(0, end + 1);
  _scanned = 0;
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\0')) raw.pop_back();
  line = withoutTelnet(raw);
  return true;
}

Task<FtpControlChannel::Read> FtpControlChannel::readLine(int timeoutMs) {
  Read result;
  char buffer[4096];
  while (true) {
    if (_takeLine(result.line)) {
      // Here the overlong line has already left _inbox, so the next call goes on with the
      // following line.
      result.kind = result.line.size() > _maxLineBytes ? Read::Kind::TooLong : Read::Kind::Line;
      co_return result;
    }
    // An unfinished line over the limit stays in _inbox, so further calls report TooLong again
    // until its line feed arrives or stopReading() clears it.
    if (_inbox.size() > _maxLineBytes) {
      result.kind = Read::Kind::TooLong;
      co_return result;
    }
    // Checked after _takeLine(), so complete lines already received are still delivered.
    if (_broken) co_return result;  // Closed
    GError* error = nullptr;
    gssize n = g_socket_receive(_socket.get(), buffer, sizeof buffer, nullptr, &error);
    if (n > 0) {
      _inbox.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) co_return result;  // the peer closed
    bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    if (!wouldBlock) co_return result;
    bool ready = co_await socketReady(_socket.get(), G_IO_IN, timeoutMs);
    if (!ready) {
      result.kind = Read::Kind::TimedOut;
      co_return result;
    }
  }
}

void FtpControlChannel::reply(const std::string& text) {
  if (_broken) return;
  // The limit is 65536 bytes: with 65000 waiting, a reply of 600 cuts the connection.
  if (_outbox.size() + text.size() > maxQueuedReplyBytes) {
    shutdown();  // the peer does not read what it is told
    return;
  }
  _outbox += text;
  _outbox += "\r\n";
  _sendSome();
  // _draining keeps a second task from starting; later replies join the queue the running one
  // empties.
  if (!_outbox.empty() && !_draining && !_broken) {
    _draining = true;
    _tasks.spawn(_drain(), "[FTP] reply failed: ");
  }
}

void FtpControlChannel::_sendSome() {
  while (!_outbox.empty() && !_broken) {
    GError* error = nullptr;
    gssize n = g_socket_send(_socket.get(), _outbox.data(), _outbox.size(), nullptr, &error);
    if (n > 0) {
      _outbox.erase(0, static_cast<size_t>(n));
      continue;
    }
    bool wouldBlock = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (error) g_error_free(error);
    // What is left stays at the front of _outbox for _drain() or flush().
    if (wouldBlock) return;
    _outbox.clear();
    _broken = true;
  }
}

Task<void> FtpControlChannel::_drain() {
  while (!_outbox.empty() && !_broken) {
    bool ready = co_await socketReady(_socket.get(), G_IO_OUT, _writeTimeoutMs);
    if (!ready) {
      shutdown();
      break;
    }
    _sendSome();
  }
  _draining = false;
}

Task<void> FtpControlChannel::flush() {
  // May run alongside _drain(): both send from the front of the same queue, so replies keep their
  // order.
  while (!_outbox.empty() && !_broken) {
    bool ready = co_await socketReady(_socket.get(), G_IO_OUT, _writeTimeoutMs);
    if (!ready) {
      shutdown();
      break;
    }
    _sendSome();
  }
}

void FtpControlChannel::stopReading() {
  // Lines already received are dropped too, otherwise readLine() would return them before seeing
  // the end.
  _inbox.clear();
  _scanned = 0;
  g_socket_shutdown(_socket.get(), TRUE, FALSE, nullptr);
}

void FtpControlChannel::shutdown() {
  _broken = true;
  _outbox.clear();
  // The socket is closed only in the destructor; shutting it down wakes a pending wait, which then
  // sees the end.
  g_socket_shutdown(_socket.get(), TRUE, TRUE, nullptr);
}

}  // namespace qen
