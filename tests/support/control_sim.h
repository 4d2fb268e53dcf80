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
  bool running() const { return _tool.pid > 0; }

  // One line on its standard input ("set 5 1", "raw TEXT", ...).
  void command(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(_tool.stdinFd, p, left);
      if (n < 0) throw std::runtime_error("control-sim: cannot write to its input");
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void freeze() { ::kill(_tool.pid, SIGSTOP); }
  void thaw() { ::kill(_tool.pid, SIGCONT); }

  // Ends it at once, as a crash or a power cut would.
  void kill() {
    killTool(_tool);
  }

 private:
  void _start(const Config& config) {
    std::vector<std::string> args{controlSimPath(), "--port", std::to_string(config.port)};
    for (const auto& v : config.values) args.insert(args.end(), {"--value", v});
    if (!config.logPath.empty()) args.insert(args.end(), {"--log", config.logPath});
    if (config.quiet) args.push_back("--quiet");
    _tool = spawnTool(std::move(args), "control-sim", true);
    std::string line = readChildLine(_tool.stdoutFd, 15000);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      kill();
      throw std::runtime_error("control-sim did not start listening: " + line);
    }
    _port = std::stoi(line.substr(prefix.size()));
  }


  SpawnedTool _tool;
  int _port = 0;
};

}  // namespace qen::testing
