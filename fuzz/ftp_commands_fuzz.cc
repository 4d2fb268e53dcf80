// An FTP client's command stream, written in pieces (the first byte chooses
// their sizes) into one end of a local socket pair whose other end is a
// session of the player's FTP server: line cutting, telnet bytes, login and
// every command's handling on a small root folder. No network is involved:
// passive and active data connections fail as they would for a client that
// has no IPv4 address.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/glib_ptr.h"
#include "fuzz_support.h"
#include "services/ftp/ftp_server.h"

using namespace qen;

namespace {

std::string rootFolder() { return fuzz::scratchFolder() + "/ftp-root"; }

FtpServer& server() {
  static FtpServer* instance = [] {
    FtpServerConfig config;
    config.rootFolder = rootFolder();
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = "secret";
    config.wrongPasswordDelayMs = 0;
    config.controlIdleSeconds = 5;
    config.dataIdleSeconds = 1;
    return new FtpServer(config);  // never started: sessions come from serveConnection
  }();
  return *instance;
}

// The same small tree before every input, so that an input always meets the
// same files.
void resetRoot() {
  const std::string root = rootFolder();
  fuzz::removeTree(root);
  g_mkdir_with_parents((root + "/projects/old").c_str(), 0700);
  static const uint8_t bytes[] = "PK\x05\x06 not much of a bundle";
  fuzz::writeFile(root + "/hall.vesk", bytes, sizeof bytes - 1);
  fuzz::writeFile(root + "/projects/notes.txt", bytes, 4);
}

// The replies of the current input. Only their ends are kept: what is looked
// for is the last reply or two.
std::string replies;

// Reads the session's replies; false once the session closed its end.
bool drainReplies(int fd) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      replies.append(buffer, static_cast<size_t>(n));
      if (replies.size() > 16384) replies.erase(0, replies.size() - 8192);
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // the session hung up
    // The session reads as the loop turns; our side reads its replies.
    if (!drainReplies(fd)) return;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  resetRoot();
  replies.clear();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("socketpair");
  GError* error = nullptr;
  GObjectPtr<GSocket> control(g_socket_new_from_fd(fds[0], &error));
  if (!control) fuzz::fail(error ? error->message : "g_socket_new_from_fd");
  server().serveConnection(std::move(control));
  const int client = fds[1];

  std::string_view commands(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::forEachPiece(commands, data[0], [&](const char* piece, size_t length) {
    writeAll(client, piece, length);
    fuzz::runReadyWork(100);
    return drainReplies(client);
  });
  // A last command whose reply repeats its argument: a session that is
  // still there answers it. One that is gone must have said why (QUIT, a
  // refused login, an overlong line); a command that fails must never end
  // the session silently.
  static const char marker[] = "\r\nUSER fuzz-end-of-input\r\n";
  static const std::string answer = "331 Password required for fuzz-end-of-input\r\n";
  writeAll(client, marker, sizeof marker - 1);
  bool open = true;
  while (open && !replies.ends_with(answer)) {
    open = drainReplies(client);
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
  }
  if (!open) {
    bool said = replies.find("221 Goodbye") != std::string::npos ||
                replies.find("421 ") != std::string::npos ||
                replies.find("500 Command line too long") != std::string::npos;
    if (!said) fuzz::fail("the session ended without a closing reply; last replies:\n" + replies);
  }
  ::shutdown(client, SHUT_WR);
  // The session ends on the end of its input; the fuzzer's time-out catches
  // one that never does.
  while (server().sessionCount() > 0) {
    drainReplies(client);
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
  }
  fuzz::runReadyWork();  // the server destroys ended sessions on the next turn
  ::close(client);
  return 0;
}
