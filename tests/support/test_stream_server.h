/*
 * Runs the Python tool as a child process whose pipes stay open while the object lives.
 * Construction passes the config as flags and blocks until the child's first output line, which
 * supplies the address and port. After that a command is one line written to stdin and one line
 * read back from stdout, so two commands must not overlap on one server.
 */
#pragma once

// Starts tools/test-stream (a live H.264 test picture over RTSP) on loopback
// for a test or a benchmark, sends it commands and stops it again.

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_output.h"

namespace qen::testing {

inline std::string testStreamPath() { return std::string(QEN_SOURCE_DIR) + "/tools/test-stream"; }

class TestStreamServer {
 public:
  struct Config {
    int port = 0;  // 0: a free port, chosen by the system
    int width = 640;
    int height = 360;
    int fps = 25;
    std::string pattern = "ball";  // a videotestsrc pattern
  };

  // Delegates instead of using a default argument, because Config's member initialisers are not
  // usable there until the enclosing class is complete.
  TestStreamServer() : TestStreamServer(Config{}) {}
  explicit TestStreamServer(const Config& config) { _start(config); }
  ~TestStreamServer() { kill(); }
  TestStreamServer(const TestStreamServer&) = delete;
  TestStreamServer& operator=(const TestStreamServer&) = delete;

  // rtsp://127.0.0.1:PORT/test
  const std::string& address() const { return _address; }
  int port() const { return _port; }
  GPid pid() const { return _tool.pid; }

  // Sends a command ("stop", "freeze", "resume", "clients") and returns the
  // server's one-line answer.
  std::string command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(_tool.stdinFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("test-stream: cannot write to its input");
    return readChildLine(_tool.stdoutFd, 10000);
  }

  void kill() {
    killTool(_tool);
  }

 private:
  void _start(const Config& config) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  testStreamPath(),
                                  "--port",
                                  std::to_string(config.port),
                                  "--width",
                                  std::to_string(config.width),
                                  "--height",
                                  std::to_string(config.height),
                                  "--fps",
                                  std::to_string(config.fps),
                                  "--pattern",
                                  config.pattern};
    _tool = spawnTool(std::move(args), "test-stream", true);
    std::string line = readChildLine(_tool.stdoutFd, 20000);
    const std::string prefix = "serving ";
    if (line.rfind(prefix, 0) != 0) {
      // The destructor does not run for an object whose constructor throws, so the child has to be
      // ended here.
      kill();
      throw std::runtime_error("test-stream did not start serving: " + line);
    }
    _address = line.substr(prefix.size());
    auto colon = _address.rfind(':');
    _port = std::stoi(_address.substr(colon + 1));
  }


  SpawnedTool _tool;
  int _port = 0;
  std::string _address;
};

}  // namespace qen::testing
