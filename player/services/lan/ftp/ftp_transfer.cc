#include "services/lan/ftp/ftp_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/awaitables.h"
#include "core/socket_wait.h"

namespace qen {

namespace {

// One worker job moves at most this much, then lets the main loop look again.
constexpr std::uint64_t kJobBytes = 16ULL << 20;
// A job waits this long on its thread for more bytes before handing the
// waiting back to the main loop: a fast peer then never pays a thread switch.
constexpr int kJobLingerMs = 5;

enum class Step { More, WouldBlock, End, PeerGone, FileFailed, TooLarge };

struct JobResult {
  Step step = Step::More;
  std::uint64_t moved = 0;
  int fileError = 0;
};

// Held by the main loop and by the job running on a worker, so that an
// abandoned transfer keeps its socket, file and buffer until the job is done.
struct Pump {
  GObjectPtr<GSocket> socket;
  OwnedFd file;
  OwnedFd pipeIn, pipeOut;  // socket -> pipe -> file, when splice can be used
  std::vector<char> buffer;
  std::uint64_t total = 0;
  std::atomic<bool> stop{false};  // the transfer was abandoned
};

// Tells a running job to stop when the transfer's coroutine goes away.
struct StopOnExit {
  std::shared_ptr<Pump> pump;
  ~StopOnExit() { pump->stop = true; }
};

// A pipe for splicing into the file; none for files opened to append (splice
// refuses them) or when no pipe can be had.
void openPipe(Pump& pump) {
  int status = ::fcntl(pump.file.get(), F_GETFL);
  if (status < 0 || (status & O_APPEND)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pump.pipeOut.reset(fds[0]);
  pump.pipeIn.reset(fds[1]);
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(FtpTransfer::bufferBytes));
}

bool waitOnThread(int fd, short events) {
  struct pollfd p {fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, kJobLingerMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool writeAll(int fd, const char* data, size_t size, int& error) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Moves `size` bytes that wait in the pipe into the file.
bool drainPipe(Pump& pump, size_t size, int& error) {
  while (size > 0) {
    ssize_t m = ::splice(pump.pipeOut.get(), nullptr, pump.file.get(), nullptr, size, SPLICE_F_MOVE);
    if (m < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (m == 0) {
      error = EIO;
      return false;
    }
    size -= static_cast<size_t>(m);
  }
  return true;
}

// Bytes from the socket into the file: through a pipe with splice, so they
// never pass through this process, or (where splice is refused) through the
// buffer.
JobResult receiveJob(Pump& pump, std::uint64_t maxBytes) {
  JobResult r;
  int sock = g_socket_get_fd(pump.socket.get());
  while (r.moved < kJobBytes && !pump.stop) {
    // One byte more than allowed shows that the limit was passed.
    std::uint64_t allowed = maxBytes - std::min(maxBytes, pump.total) + 1;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(FtpTransfer::bufferBytes, allowed));
    ssize_t n;
    if (pump.pipeIn) {
      n = ::splice(sock, nullptr, pump.pipeIn.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        pump.pipeIn.reset();
        pump.pipeOut.reset();
        pump.buffer.resize(FtpTransfer::bufferBytes);
        continue;
      }
    } else {
      n = ::recv(sock, pump.buffer.data(), want, MSG_DONTWAIT);
    }
    if (n > 0) {
      if (pump.total + static_cast<std::uint64_t>(n) > maxBytes) {
        r.step = Step::TooLarge;
        return r;
      }
      bool written = pump.pipeIn ? drainPipe(pump, static_cast<size_t>(n), r.fileError)
                                 : writeAll(pump.file.get(), pump.buffer.data(), static_cast<size_t>(n), r.fileError);
      if (!written) {
        r.step = Step::FileFailed;
        return r;
      }
      pump.total += static_cast<std::uint64_t>(n);
      r.moved += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      r.step = Step::End;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitOnThread(sock, POLLIN)) continue;
      r.step = Step::WouldBlock;
      return r;
    }
    r.step = Step::PeerGone;
    return r;
  }
  return r;
}

JobResult sendJob(Pump& pump) {
  JobResult r;
  int sock = g_socket_get_fd(pump.socket.get());
  while (r.moved < kJobBytes && !pump.stop) {
    ssize_t n = ::sendfile(sock, pump.file.get(), nullptr, FtpTransfer::bufferBytes);
    if (n > 0) {
      pump.total += static_cast<std::uint64_t>(n);
      r.moved += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      r.step = Step::End;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitOnThread(sock, POLLOUT)) continue;
      r.step = Step::WouldBlock;
      return r;
    }
    // EPIPE, ECONNRESET: the peer is gone. Other errors come from the file.
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
      r.step = Step::PeerGone;
    } else {
      r.step = Step::FileFailed;
      r.fileError = errno;
    }
    return r;
  }
  return r;
}

FtpTransfer::Outcome outcomeOf(const JobResult& job, std::uint64_t total) {
  FtpTransfer::Outcome out;
  out.bytes = total;
  out.fileError = job.fileError;
  switch (job.step) {
    case Step::End:
      out.result = FtpTransfer::Result::Done;
      break;
    case Step::FileFailed:
      out.result = FtpTransfer::Result::FileFailed;
      break;
    case Step::TooLarge:
      out.result = FtpTransfer::Result::TooLarge;
      break;
    default:
      out.result = FtpTransfer::Result::PeerGone;
  }
  return out;
}

// Runs jobs until one ends the transfer, waiting on the main loop whenever the
// socket has nothing to give (or no room to take).
template <class Job>
Task<FtpTransfer::Outcome> pumpUntilEnd(std::shared_ptr<Pump> pump, GIOCondition waitFor, int idleMs, Job job,
                                        FtpTransfer::Progress onProgress) {
  StopOnExit guard{pump};
  while (true) {
    auto running = runOnWorker([pump, job] { return job(*pump); });
    JobResult r = co_await running;
    if (r.moved > 0 && onProgress) onProgress();
    if (r.step == Step::More) continue;
    if (r.step != Step::WouldBlock) co_return outcomeOf(r, pump->total);
    bool ready = co_await socketReady(pump->socket.get(), waitFor, idleMs);
    if (!ready) co_return FtpTransfer::Outcome{FtpTransfer::Result::TimedOut, pump->total, 0};
  }
}

}  // namespace

Task<FtpTransfer::Outcome> FtpTransfer::receive(GObjectPtr<GSocket> data, OwnedFd file, std::uint64_t maxBytes,
                                                int idleMs, Progress onProgress) {
  auto pump = std::make_shared<Pump>();
  pump->socket = std::move(data);
  pump->file = std::move(file);
  openPipe(*pump);
  if (!pump->pipeIn) pump->buffer.resize(bufferBytes);
  auto job = [maxBytes](Pump& p) { return receiveJob(p, maxBytes); };
  auto pumping = pumpUntilEnd(pump, G_IO_IN, idleMs, job, std::move(onProgress));
  co_return co_await std::move(pumping);
}

Task<FtpTransfer::Outcome> FtpTransfer::send(GObjectPtr<GSocket> data, OwnedFd file, int idleMs,
                                             Progress onProgress) {
  auto pump = std::make_shared<Pump>();
  pump->socket = std::move(data);
  pump->file = std::move(file);
  auto job = [](Pump& p) { return sendJob(p); };
  auto pumping = pumpUntilEnd(pump, G_IO_OUT, idleMs, job, std::move(onProgress));
  co_return co_await std::move(pumping);
}

Task<FtpTransfer::Outcome> FtpTransfer::sendText(GObjectPtr<GSocket> data, std::string text, int idleMs) {
  size_t sent = 0;
  while (sent < text.size()) {
    GError* error = nullptr;
    gssize n = g_socket_send(data.get(), text.data() + sent, text.size() - sent, nullptr, &error);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    bool wouldBlock = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (error) g_error_free(error);
    if (!wouldBlock) co_return Outcome{Result::PeerGone, sent, 0};
    bool ready = co_await socketReady(data.get(), G_IO_OUT, idleMs);
    if (!ready) co_return Outcome{Result::TimedOut, sent, 0};
  }
  co_return Outcome{Result::Done, sent, 0};
}

}  // namespace qen
