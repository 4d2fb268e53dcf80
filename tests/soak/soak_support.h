#pragma once

// Shared pieces of the soak tests: how many bytes the process has allocated,
// a script peer on loopback, folder listings.

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From <sanitizer/allocator_interface.h>, which g++ does not install (libasan
// has the function).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include "support/temp_dir.h"
#include "support/child_output.h"
#include "support/main_loop.h"

namespace qen::testing {

// Bytes the program holds from the allocator right now (ASan's own count in
// the sanitizer build, glibc's in-use bytes otherwise).
inline size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Lets pending work of the loop finish, then reads the allocated bytes.
inline size_t settledAllocatedBytes() {
  for (int i = 0; i < 3; ++i) {
    auto until = g_get_monotonic_time() + 50 * 1000;
    runUntil([&] { return g_get_monotonic_time() >= until; }, 1000);
  }
  return allocatedBytes();
}

constexpr size_t kMiB = 1024 * 1024;

inline std::string soakSourceDir() { return std::string(QEN_SOURCE_DIR) + "/tests/soak"; }

// A script that prints "listening on PORT" once it accepts connections; it is
// killed at the end (and dies with this process).
class ScriptPeer {
 public:
  explicit ScriptPeer(std::vector<std::string> args) : _args(std::move(args)) { start(); }
  ~ScriptPeer() { kill(); }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  int port() const { return _port; }
  bool running() const { return _tool.pid > 0; }

  // Starts it again on the same port as before (the first start picks one).
  void start() {
    std::vector<std::string> args = _args;
    if (_port > 0) args.insert(args.end(), {"--port", std::to_string(_port)});
    _tool = spawnTool(std::move(args), _args.front(), false);
    std::string line = readChildLine(_tool.stdoutFd, 15000);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      kill();
      throw std::runtime_error(_args.front() + " did not start listening: " + line);
    }
    _port = std::stoi(line.substr(prefix.size()));
  }

  // Ends it at once, as a crash or a power cut would.
  void kill() {
    killTool(_tool);
  }

 private:
  std::vector<std::string> _args;
  SpawnedTool _tool;
  int _port = 0;
};

inline std::string md5Of(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

}  // namespace qen::testing
