#pragma once

// Starts tools/control-sim (the control-system simulator) on loopback for a
// test or a benchmark, and stops it again.

#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_output.h"

namespace qen::testing {

// tools/control-sim of the source tree (QEN_SOURCE_DIR is set by the build:
// __FILE__ may be relative when a compiler cache rewrites paths).
inline std::string controlSimPath() { return std::string(QEN_SOURCE_DIR) + "/tools/control-sim"; }

class ControlSim {
 public:
  struct Config {
    int port = 0;                     // 0: a free port, chosen by the system
    std::vector<std::string> values;  // "LINKID=VALUE"
    std::string logPath;              // every received text message, one a line
    bool quiet = true;
  };

  explicit ControlSim(const Config& config) { _start(config); }
  ~ControlSim() { kill(); }
  ControlSim(const ControlSim&) = delete;
  ControlSim& operator=(const ControlSim&) = delete;

  int port() const { return _port; }
  bool running() const { return _pid > 0; }

  // One line on its standard input ("set 5 1", "raw TEXT", ...).
  void command(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(_stdin, p, left);
      if (n < 0) throw std::runtime_error("control-sim: cannot write to its input");
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void freeze() { ::kill(_pid, SIGSTOP); }
  void thaw() { ::kill(_pid, SIGCONT); }

  // Ends it at once, as a crash or a power cut would.
  void kill() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    g_spawn_close_pid(_pid);
    _pid = 0;
    ::close(_stdin);
    ::close(_stdout);
  }

 private:
  void _start(const Config& config) {
    std::vector<std::string> args{controlSimPath(), "--port", std::to_string(config.port)};
    for (const auto& v : config.values) args.insert(args.end(), {"--value", v});
    if (!config.logPath.empty()) args.insert(args.end(), {"--log", config.logPath});
    if (config.quiet) args.push_back("--quiet");
    std::vector<gchar*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, &dieWithParent, nullptr, &_pid,
                                  &_stdin, &_stdout, nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("control-sim did not start: " + message);
    }
    std::string line = readChildLine(_stdout, 15000);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      kill();
      throw std::runtime_error("control-sim did not start listening: " + line);
    }
    _port = std::stoi(line.substr(prefix.size()));
  }


  GPid _pid = 0;
  int _stdin = -1;
  int _stdout = -1;
  int _port = 0;
};

}  // namespace qen::testing
