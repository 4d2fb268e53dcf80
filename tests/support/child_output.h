#pragma once

// Small pieces shared by the helpers that start a tool as a child process.

#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace qen::testing {

// One line of the child's output on `fd`, without its line feed; what came
// so far when the time is up or the output ends.
inline std::string readChildLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// A child setup function: a test that crashes leaves no child behind.
inline void dieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// A tool started as a child with pipes to its standard input (when asked
// for) and output; it dies with this process.
struct SpawnedTool {
  GPid pid = 0;
  int stdinFd = -1;
  int stdoutFd = -1;
};

// Starts `args`; throws, naming `name`, when it cannot.
inline SpawnedTool spawnTool(std::vector<std::string> args, const std::string& name, bool withStdin) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnedTool tool;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, &dieWithParent, nullptr,
                                &tool.pid, withStdin ? &tool.stdinFd : nullptr, &tool.stdoutFd, nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error(name + " did not start: " + message);
  }
  return tool;
}

// Ends it at once, as a crash or a power cut would, and closes its pipes.
inline void killTool(SpawnedTool& tool) {
  if (tool.pid <= 0) return;
  ::kill(tool.pid, SIGKILL);
  int status = 0;
  ::waitpid(tool.pid, &status, 0);
  g_spawn_close_pid(tool.pid);
  if (tool.stdinFd >= 0) ::close(tool.stdinFd);
  if (tool.stdoutFd >= 0) ::close(tool.stdoutFd);
  tool = {};
}

}  // namespace qen::testing
