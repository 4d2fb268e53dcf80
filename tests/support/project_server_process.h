#pragma once

// Starts tools/project-server (the project-list server) on loopback for a
// test, and stops it again.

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

// tools/project-server of the source tree (QEN_TEST_DATA_DIR is the absolute
// "tests/data" of it, whether that folder exists or not).
inline std::string projectServerToolPath() {
  std::string tests = QEN_TEST_DATA_DIR;
  tests = tests.substr(0, tests.rfind('/'));
  return tests.substr(0, tests.rfind('/')) + "/tools/project-server";
}

class ProjectServerProcess {
 public:
  // Serves the project files of `folder` on `port` (0: a free one).
  explicit ProjectServerProcess(const std::string& folder, int port = 0) : _folder(folder) { _start(port); }
  ~ProjectServerProcess() { stop(); }
  ProjectServerProcess(const ProjectServerProcess&) = delete;
  ProjectServerProcess& operator=(const ProjectServerProcess&) = delete;

  int port() const { return _port; }
  bool running() const { return _tool.pid > 0; }

  // Ends it at once; its connections are closed by the system.
  void stop() {
    killTool(_tool);
  }

  // Starts it again on the same port.
  void restart() {
    stop();
    _start(_port);
  }

 private:
  void _start(int port) {
    std::vector<std::string> args{"/usr/bin/python3", projectServerToolPath(), "--host", "127.0.0.1",
                                  "--port",           std::to_string(port),    "--dir",  _folder,
                                  "--interval",       "0.2",                   "--quiet"};
    _tool = spawnTool(std::move(args), "project-server", false);
    std::string line = readChildLine(_tool.stdoutFd, 15000);
    auto at = line.rfind(" port ");
    if (line.rfind("listening on ", 0) != 0 || at == std::string::npos) {
      stop();
      throw std::runtime_error("project-server did not start listening: " + line);
    }
    _port = std::stoi(line.substr(at + 6));
  }


  std::string _folder;
  SpawnedTool _tool;
  int _port = 0;
};

}  // namespace qen::testing
