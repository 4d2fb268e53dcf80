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
  bool running() const { return _pid > 0; }

  // Ends it at once; its connections are closed by the system.
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    g_spawn_close_pid(_pid);
    _pid = 0;
    ::close(_stdout);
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
    std::vector<gchar*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  &dieWithParent, nullptr, &_pid, nullptr, &_stdout, nullptr,
                                  &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("project-server did not start: " + message);
    }
    std::string line = readChildLine(_stdout, 15000);
    auto at = line.rfind(" port ");
    if (line.rfind("listening on ", 0) != 0 || at == std::string::npos) {
      stop();
      throw std::runtime_error("project-server did not start listening: " + line);
    }
    _port = std::stoi(line.substr(at + 6));
  }


  std::string _folder;
  GPid _pid = 0;
  int _stdout = -1;
  int _port = 0;
};

}  // namespace qen::testing
