// An FTP client's command stream, written in pieces (the first byte chooses
// their sizes) into a loopback control connection to the player's FTP
// server: line cutting, telnet bytes, login and every command's handling on
// a small root folder. Passive data connections are made as a client would
// make them (each "227"/"229" reply is followed by a connection to the port
// it names), so listings and files really flow; whatever comes back is kept.
//
// The root lies in a sandbox (tests/support/ftp_sandbox.h): a parent folder
// with sentinel files and folders around it. After every input nothing
// outside the root may have been created, read, listed, renamed or changed
// (names, sizes, times, access times included), and no sentinel's content or
// name may have come back over the control or a data connection; otherwise
// the target aborts and the fuzzer keeps the input. The sentinels' names and
// content carry a token drawn anew in each process and looked for by hash,
// so the fuzzer can neither guess it nor learn it from the comparisons:
// whatever carries it came from outside the root.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/glib_ptr.h"
#include "fuzz_support.h"
#include "services/lan/ftp/ftp_server.h"
#include "support/ftp_sandbox.h"

using namespace qen;

namespace {

constexpr size_t kTokenLength = 16;

std::string& token() {
  static std::string value = [] {
    std::string t = "-";
    for (size_t i = 1; i < kTokenLength; ++i) t += "0123456789abcdef"[g_random_int_range(0, 16)];
    return t;
  }();
  return value;
}

testing::FtpSandbox& sandbox() {
  static auto* instance = new testing::FtpSandbox(fuzz::scratchFolder() + "/ftp-sandbox", token());
  return *instance;
}

// FNV-1a of `length` bytes: the token is found by comparing hashes, never
// its bytes (libFuzzer would take compared bytes into its dictionary).
uint64_t hashOf(const char* data, size_t length) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return h;
}

bool carriesToken(std::string_view data) {
  static const uint64_t wanted = hashOf(token().data(), token().size());
  for (size_t at = 0; at + kTokenLength <= data.size(); ++at)
    if (hashOf(data.data() + at, kTokenLength) == wanted) return true;
  return false;
}

FtpServer& server() {
  static FtpServer* instance = [] {
    FtpServerConfig config;
    config.rootFolder = sandbox().root();
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.password = "secret";
    config.wrongPasswordDelayMs = 0;
    config.controlIdleSeconds = 5;
    config.dataIdleSeconds = 1;
    config.loginTimeoutSeconds = 5;
    // Every input starts afresh: failures of one input must not make a
    // later one wait.
    config.loginLimits.freeFailures = 1 << 30;
    config.loginLimits.freeTotalFailures = 1 << 30;
    auto* made = new FtpServer(config);
    made->start();
    return made;
  }();
  return *instance;
}

// The same small tree in the root before every input, so that an input
// always meets the same files. The root itself stays (its parent is watched).
void resetRoot() {
  const std::string root = sandbox().root();
  if (GDir* dir = g_dir_open(root.c_str(), 0, nullptr)) {
    std::vector<std::string> names;
    while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
    g_dir_close(dir);
    for (const auto& name : names) fuzz::removeTree(root + "/" + name);
  }
  g_mkdir_with_parents((root + "/projects/old").c_str(), 0700);
  static const uint8_t bytes[] = "PK\x05\x06 not much of a bundle";
  fuzz::writeFile(root + "/hall.vesk", bytes, sizeof bytes - 1);
  fuzz::writeFile(root + "/projects/notes.txt", bytes, 4);
}

// The replies of the current input. Only their ends are kept for the
// closing check; sentinels are looked for in everything as it arrives.
std::string replies;
size_t repliesScanned = 0;  // where the next passive reply is looked for
std::string leaks;          // what came back that must not have

void lookForSentinels(std::string_view data, const char* where) {
  if (leaks.empty() && carriesToken(data)) leaks = std::string(where) + " carried a sentinel's name or content";
}

// Data connections: each collects what the server sends (a listing, a file)
// and sends a few bytes of its own (an upload).
struct DataConnection {
  int fd = -1;
  std::string received;
  bool done = false;
};
std::vector<DataConnection> dataConnections;

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // On loopback the kernel completes the handshake itself (the listener's
  // backlog): no need to turn the loop for it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Closed with a reset: no TIME_WAIT piling up over a long run.
  struct linger hard {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void openDataConnection(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return;
  static const char upload[] = "PK\x03\x04 fuzz upload";
  if (::write(fd, upload, sizeof upload - 1) < 0) {
  }
  ::shutdown(fd, SHUT_WR);  // the end of an upload; a download does not mind
  dataConnections.push_back({fd, {}, false});
}

// Ports named by passive replies that arrived since the last look.
void followPassiveReplies() {
  while (true) {
    size_t line = replies.find("\r\n", repliesScanned);
    if (line == std::string::npos) return;
    std::string_view reply(replies.data() + repliesScanned, line - repliesScanned);
    repliesScanned = line + 2;
    int port = -1;
    if (reply.starts_with("227 ")) {
      size_t open = reply.find('('), close = reply.find(')');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
      std::string numbers(reply.substr(open + 1, close - open - 1));
      int n[6];
      if (std::sscanf(numbers.c_str(), "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == 6)
        port = n[4] * 256 + n[5];
    } else if (reply.starts_with("229 ")) {
      size_t bars = reply.find("(|||");
      if (bars != std::string_view::npos) port = std::atoi(std::string(reply.substr(bars + 4)).c_str());
    }
    if (port > 0 && port < 65536) openDataConnection(port);
  }
}

void readDataConnections() {
  char buffer[4096];
  for (auto& data : dataConnections) {
    while (!data.done) {
      ssize_t n = ::read(data.fd, buffer, sizeof buffer);
      if (n > 0) {
        size_t from = data.received.size() > kTokenLength ? data.received.size() - kTokenLength : 0;
        data.received.append(buffer, static_cast<size_t>(n));
        lookForSentinels(std::string_view(data.received).substr(from), "a data connection");
        if (data.received.size() > 65536) data.received.erase(0, data.received.size() - 1024);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) data.done = true;
      break;
    }
  }
}

void closeDataConnections() {
  readDataConnections();
  for (auto& data : dataConnections) ::close(data.fd);
  dataConnections.clear();
}

// Reads the session's replies; false once the session closed its end.
bool drainReplies(int fd) {
  char buffer[4096];
  bool open = true;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      size_t from = replies.size() > kTokenLength ? replies.size() - kTokenLength : 0;
      replies.append(buffer, static_cast<size_t>(n));
      lookForSentinels(std::string_view(replies).substr(from), "a reply");
      continue;
    }
    if (n == 0) open = false;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) open = false;
    break;
  }
  followPassiveReplies();
  if (replies.size() > 16384) {
    size_t cut = replies.size() - 8192;
    replies.erase(0, cut);
    repliesScanned = repliesScanned > cut ? repliesScanned - cut : 0;
  }
  readDataConnections();
  return open;
}

void turnLoop() {
  if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(100);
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
    turnLoop();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  sandbox();
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  resetRoot();
  replies.clear();
  repliesScanned = 0;
  leaks.clear();
  const int client = connectLoopback(server().port());
  if (client < 0) fuzz::fail("cannot connect to the server");
  // Wait for the session (the greeting), so that every input meets one.
  while (server().sessionCount() == 0 || replies.find("\r\n") == std::string::npos) {
    if (!drainReplies(client)) break;
    turnLoop();
  }

  std::string_view commands(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::forEachPiece(commands, data[0], [&](const char* piece, size_t length) {
    writeAll(client, piece, length);
    fuzz::runReadyWork(100);
    return drainReplies(client);
  });
  // A last command whose reply repeats its argument: a session that is
  // still there answers it. One that is gone must have said why (QUIT, a
  // refused login, an overlong line, a time-out); a command that fails must
  // never end the session silently.
  static const char marker[] = "\r\nUSER fuzz-end-of-input\r\n";
  static const std::string answer = "331 Password required for fuzz-end-of-input\r\n";
  writeAll(client, marker, sizeof marker - 1);
  bool open = true;
  while (open && !replies.ends_with(answer)) {
    open = drainReplies(client);
    turnLoop();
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
    turnLoop();
  }
  fuzz::runReadyWork();  // the server destroys ended sessions on the next turn
  closeDataConnections();
  ::close(client);

  std::string outside = sandbox().changesOutside();
  if (!outside.empty()) fuzz::fail("the server reached outside its root:\n" + outside);
  if (!leaks.empty()) fuzz::fail("something outside the root was served: " + leaks);
  return 0;
}
