/*
 * Starts a program through GSubprocess with its standard streams piped, hands it its input and
 * gathers both outputs while GLib's main loop runs. The constructor begins the exchange and
 * returns at once; a completion callback later fills in the result and sets a done flag as its
 * last step. Waiting and destruction turn the loop until that flag is set, so they need the loop
 * to be free to run on the calling thread.
 */
#pragma once

// Runs other programs (curl, Python clients, tools) beside a test that keeps
// the main loop turning, so that in-process servers answer them.

#include <gio/gio.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "main_loop.h"

namespace qen::testing {

struct ProcessResult {
  // False when a signal ended the process; status then stays -1. A program that returns 3 gives
  // true and 3.
  bool exited = false;
  int status = -1;  // exit status when it exited
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& input = {}) {
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE |
                                               G_SUBPROCESS_FLAGS_STDIN_PIPE);
    _process = g_subprocess_newv(args.data(), flags, &error);
    if (!_process) {
      std::string message = error ? error->message : "cannot start";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot start " + argv.front() + ": " + message);
    }
    _state = std::make_shared<State>();
    // The callback gets a counted reference of its own, on the heap because user data is a plain
    // pointer. The state thus outlives this object if the destructor gives up before the callback
    // has run.
    auto* keep = new std::shared_ptr<State>(_state);
    // The bytes are copied, so `input` may go away after the constructor returns. Empty input
    // still closes the child's standard input, and a program reading it sees the end of file.
    GBytes* stdinBytes = g_bytes_new(input.data(), input.size());
    g_subprocess_communicate_async(_process, stdinBytes, nullptr, &ChildProcess::_done, keep);
    g_bytes_unref(stdinBytes);
  }
  ~ChildProcess() {
    // A child still running is killed first, so that the wait below normally ends soon; it lasts
    // five seconds at most.
    if (!_state->done) g_subprocess_force_exit(_process);
    runUntil([&] { return _state->done; }, 5000);
    g_object_unref(_process);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool done() const { return _state->done; }
  // The process id as text ("" once it has ended).
  std::string pid() const {
    const gchar* id = g_subprocess_get_identifier(_process);
    return id ? id : "";
  }
  void kill() { g_subprocess_force_exit(_process); }
  // Runs the main loop until the process has ended (killing it after `timeoutMs`).
  ProcessResult wait(int timeoutMs = 60000) {
    if (!runUntil([&] { return _state->done; }, timeoutMs)) {
      // The kill only asks for the end, so the loop turns again to let the callback collect what
      // was written before the note is added.
      g_subprocess_force_exit(_process);
      runUntil([&] { return _state->done; }, 5000);
      _state->result.err += "\n[killed after time-out]";
    }
    return _state->result;
  }

 private:
  struct State {
    bool done = false;
    ProcessResult result;
  };
  static void _done(GObject* source, GAsyncResult* res, gpointer data) {
    // Takes back the reference made in the constructor and frees it on leaving.
    std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(data));
    auto& state = **keep;
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    GError* error = nullptr;
    auto* process = G_SUBPROCESS(source);
    g_subprocess_communicate_finish(process, res, &out, &err, &error);
    if (error) {
      state.result.err = error->message;
      g_error_free(error);
    }
    // Outputs stay null when the exchange failed; the error text already in `err` is then kept.
    auto take = [](GBytes* bytes, std::string& into) {
      if (!bytes) return;
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      into.append(data, size);
      g_bytes_unref(bytes);
    };
    take(out, state.result.out);
    take(err, state.result.err);
    state.result.exited = g_subprocess_get_if_exited(process);
    state.result.status = state.result.exited ? g_subprocess_get_exit_status(process) : -1;
    state.done = true;
  }

  GSubprocess* _process = nullptr;
  std::shared_ptr<State> _state;
};

inline ProcessResult runProcess(const std::vector<std::string>& argv, int timeoutMs = 60000,
                                const std::string& input = {}) {
  ChildProcess child(argv, input);
  return child.wait(timeoutMs);
}

}  // namespace qen::testing
