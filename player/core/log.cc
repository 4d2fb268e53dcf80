#include "core/log.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/error.h"

namespace qen::log {

namespace {

std::string describe(const std::source_location& loc) {
  std::string out = loc.file_name();
  out += ':';
  out += std::to_string(loc.line());
  out += " (";
  out += loc.function_name();
  out += ')';
  return out;
}

constexpr size_t kWriteAtBytes = 16 * 1024;

void write(const std::string& text) {
  // One write call per batch so that lines from several threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The main loop's waiting lines: the log's one instance.
struct Waiting {
  std::mutex mutex;
  std::string text;
  bool turnScheduled = false;
  bool exitHookSet = false;
};

Waiting& waiting() {
  static Waiting* instance = new Waiting;  // never destroyed: lines may come during exit
  return *instance;
}

// Under the lock: the waiting lines, taken.
std::string takeWaiting(Waiting& w) {
  std::string out;
  out.swap(w.text);
  return out;
}

// The waiting lines, then `more`, in one write (under the lock: another
// thread's line must not overtake them).
void writeWithWaiting(std::string_view more) {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  std::string out = takeWaiting(w);
  out.append(more);
  if (!out.empty()) write(out);
}

gboolean writeOnTurn(gpointer) {
  {
    std::lock_guard lock(waiting().mutex);
    waiting().turnScheduled = false;
  }
  writeWithWaiting({});
  return G_SOURCE_REMOVE;
}

}  // namespace

void flush() { writeWithWaiting({}); }

void line(std::string_view text) {
  Waiting& w = waiting();
  std::unique_lock lock(w.mutex);
  if (!g_main_context_is_owner(g_main_context_default())) {
    std::string out = takeWaiting(w);
    out.append(text);
    out += '\n';
    write(out);
    return;
  }
  w.text.append(text);
  w.text += '\n';
  if (w.text.size() >= kWriteAtBytes) {
    write(takeWaiting(w));
    return;
  }
  if (!w.exitHookSet) {
    w.exitHookSet = true;
    std::atexit(+[] { flush(); });
  }
  if (!w.turnScheduled) {
    w.turnScheduled = true;
    g_idle_add_full(G_PRIORITY_HIGH, &writeOnTurn, nullptr, nullptr);
  }
}

void error(std::string_view prefix, const std::exception& e, std::source_location caughtAt) {
  std::string out(prefix);
  out += e.what();
  out += '\n';
  if (auto* own = dynamic_cast<const Error*>(&e)) {
    out += "    raised at " + describe(own->where()) + '\n';
  }
  out += "    caught at " + describe(caughtAt) + '\n';
  writeWithWaiting(out);
}

void error(std::string_view prefix, std::exception_ptr e, std::source_location caughtAt) {
  try {
    if (e) std::rethrow_exception(e);
    line(std::string(prefix) + "unknown error");
  } catch (const std::exception& ex) {
    error(prefix, ex, caughtAt);
  } catch (...) {
    line(std::string(prefix) + "unknown error\n    caught at " + describe(caughtAt));
  }
}

}  // namespace qen::log
