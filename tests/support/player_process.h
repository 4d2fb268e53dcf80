/*
 * Starts a child with stdout and stderr merged into one pipe, and gathers its lines and exit
 * status through GIO callbacks on the default main context. Nothing arrives unless that loop
 * turns, so the waiting methods run it themselves, while the plain getters report only what has
 * been dispatched so far. A chain of line reads and one exit wait fill a shared record, and either
 * may finish first. Both hold their own share of that record, so a late callback stays valid after
 * the object is gone.
 */
#pragma once

// Runs a program (the player, a probe) as a child process while the test
// keeps the main loop turning, and collects its output lines as they come.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "main_loop.h"

namespace qen::testing {

class PlayerProcess {
 public:
  PlayerProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    // TRUE replaces an inherited variable of the same name; the rest of the parent's environment
    // passes through.
    for (const auto& [name, value] : env) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    // The argument vector must end in null; its pointers borrow from `argv`, which outlives the
    // spawn call.
    args.push_back(nullptr);
    GError* error = nullptr;
    _process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!_process) {
      std::string message = error ? error->message : "cannot start";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot start " + argv.front() + ": " + message);
    }
    _state = std::make_shared<State>();
    _state->lines.reserve(256);
    _stream = g_data_input_stream_new(g_subprocess_get_stdout_pipe(_process));
    _readNext();
    // The callback owns this heap-held share and frees it.
    g_subprocess_wait_async(_process, nullptr, &PlayerProcess::_exited, new std::shared_ptr<State>(_state));
  }
  ~PlayerProcess() {
    if (!_state->exited) g_subprocess_force_exit(_process);
    // Turns the loop so that the pending callbacks can finish. If something else still holds the
    // pipe open, this gives up after 5 s and the callbacks keep what they need.
    runUntil([&] { return _state->exited && _state->outputClosed; }, 5000);
    g_object_unref(_stream);
    g_object_unref(_process);
  }
  PlayerProcess(const PlayerProcess&) = delete;
  PlayerProcess& operator=(const PlayerProcess&) = delete;

  int pid() const {
    const char* id = g_subprocess_get_identifier(_process);
    return id ? std::atoi(id) : 0;
  }
  bool exited() const { return _state->exited; }
  // The vector grows whenever the loop runs, so references to its elements must not be kept across
  // a wait.
  const std::vector<std::string>& lines() const { return _state->lines; }

  // The first line from `from` on that `match` accepts, waiting up to `timeoutMs`.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match, int timeoutMs,
                                         size_t from = 0) {
    std::optional<std::string> found;
    // Kept outside the lambda so that each poll resumes where the last one stopped and no line is
    // tested twice.
    size_t next = from;
    runUntil(
        [&] {
          for (; next < _state->lines.size(); ++next)
            if (match(_state->lines[next])) {
              found = _state->lines[next];
              return true;
            }
          // Once the process has ended and its output is drained, no match can come, so the wait
          // ends before the time-out.
          return _state->exited && _state->outputClosed;
        },
        timeoutMs);
    if (!found)
      for (; next < _state->lines.size(); ++next)
        if (match(_state->lines[next])) return _state->lines[next];
    return found;
  }
  // Lines already collected count too: to wait for fresh output, pass the current `lines().size()`
  // as `from`.
  std::optional<std::string> waitForText(const std::string& part, int timeoutMs, size_t from = 0) {
    return waitForLine([&](const std::string& line) { return line.find(part) != std::string::npos; }, timeoutMs, from);
  }
  bool saw(const std::string& part, size_t from = 0) const {
    for (size_t i = from; i < _state->lines.size(); ++i)
      if (_state->lines[i].find(part) != std::string::npos) return true;
    return false;
  }
  // The exit status once the process has ended within `timeoutMs`.
  std::optional<int> waitForExit(int timeoutMs) {
    if (!runUntil([&] { return _state->exited; }, timeoutMs)) return std::nullopt;
    return _state->status;
  }
  void terminate() { g_subprocess_send_signal(_process, SIGTERM); }
  std::string output() const {
    std::string all;
    for (const auto& l : _state->lines) all += l + "\n";
    return all;
  }

 private:
  struct State {
    std::vector<std::string> lines;
    bool exited = false;
    bool outputClosed = false;
    int status = -1;
  };
  struct ReadCall {
    std::shared_ptr<State> state;
    GDataInputStream* stream;
  };

  // The call takes its own stream reference, because the destructor may drop the object's while a
  // read is pending.
  void _readNext() { _readFrom(new ReadCall{_state, G_DATA_INPUT_STREAM(g_object_ref(_stream))}); }
  static void _readFrom(ReadCall* call) {
    g_data_input_stream_read_line_async(call->stream, G_PRIORITY_DEFAULT, nullptr, &PlayerProcess::_lineRead, call);
  }
  static void _lineRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<ReadCall*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    // Null means end of output or a read error; both end the chain and release the call, which is
    // otherwise reused for the next line.
    if (!line) {
      call->state->outputClosed = true;
      g_object_unref(call->stream);
      delete call;
      return;
    }
    call->state->lines.emplace_back(line, length);
    g_free(line);
    _readFrom(call);
  }
  static void _exited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(data));
    auto* process = G_SUBPROCESS(source);
    g_subprocess_wait_finish(process, result, nullptr);
    auto& state = **keep;
    // Death by signal is reported the shell's way: SIGTERM (15) gives 143.
    state.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : 128 + g_subprocess_get_term_sig(process);
    state.exited = true;
  }

  GSubprocess* _process = nullptr;
  GDataInputStream* _stream = nullptr;
  std::shared_ptr<State> _state;
};

// The proportional set size of a running process in KiB (0 when unknown).
inline long pssKiB(int pid) {
  gchar* contents = nullptr;
  std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return 0;
  std::string text(contents);
  g_free(contents);
  // The leading newline keeps "SwapPss:" from matching. The pattern is 5 characters long, so
  // `atol` starts after the colon, skips the spaces and stops at the unit: "Pss:   1234 kB" gives
  // 1234.
  auto at = text.find("\nPss:");
  if (at == std::string::npos) return 0;
  return std::atol(text.c_str() + at + 5);
}

}  // namespace qen::testing
