/*
 * Turns log text into single lines, gathers those of the main loop's thread in one shared buffer
 * and writes them to standard error in batches. line() adds to the buffer or, on another thread,
 * writes it out with the new line at the end; an exception given to error() is written at once,
 * after the waiting lines. One mutex covers both the buffer and the write, so output keeps the
 * order in which threads took the lock. outside() prepares foreign text before a line is built,
 * and its result passes appendOneLine() unchanged.
 */
#include "core/log.h"

#include <glib.h>

#include <cstdio>
#include <algorithm>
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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char hex[] = "0123456789abcdef";
  // The high and low half of the byte pick one digit each: 0x1b gives hex[1] and hex[11], so
  // "\x1b".
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

// `text` with its C0 controls and DEL escaped: one line stays one line.
void appendOneLine(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) continue;
    out.append(text.substr(from, i - from));
    appendEscapedByte(out, c);
    from = i + 1;
  }
  out.append(text.substr(from));
}

// Length of the well-formed UTF-8 sequence at `at`, 0 when it is not one.
size_t utf8SequenceAt(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned long cp;
  // 0xc0 and 0xc1 could only start an overlong form, and bytes above 0xf4 only a value past
  // U+10FFFF, so neither counts as a lead byte.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(text[at + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // A value written with more bytes than it needs is refused: e0 80 af decodes to 0x2f, below
  // 0x800.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
  if (overlong || surrogate || cp > 0x10ffff) return 0;
  return n;
}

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

// The inner braces end the lock before writeWithWaiting() takes the same mutex, which is not
// recursive. With turnScheduled false again, the next waiting line asks for a new turn.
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
  // While no thread runs the loop nobody owns the default context, so even the main thread's early
  // lines are written at once.
  if (!g_main_context_is_owner(g_main_context_default())) {
    std::string out = takeWaiting(w);
    appendOneLine(out, text);
    out += '\n';
    write(out);
    return;
  }
  appendOneLine(w.text, text);
  w.text += '\n';
  if (w.text.size() >= kWriteAtBytes) {
    // A turn already scheduled stays scheduled; it then writes whatever came later, or nothing.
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
  std::string out;
  appendOneLine(out, prefix);
  appendOneLine(out, e.what());
  out += '\n';
  if (auto* own = dynamic_cast<const Error*>(&e)) {
    out += "    raised at " + describe(own->where()) + '\n';
  }
  out += "    caught at " + describe(caughtAt) + '\n';
  writeWithWaiting(out);
}

void error(std::string_view prefix, std::exception_ptr e, std::source_location caughtAt) {
  try {
    // A null pointer has nothing to rethrow and is logged as a plain line, without the place where
    // it was caught.
    if (e) std::rethrow_exception(e);
    line(std::string(prefix) + "unknown error");
  } catch (const std::exception& ex) {
    error(prefix, ex, caughtAt);
  } catch (...) {
    std::string out;
    appendOneLine(out, prefix);
    out += "unknown error\n    caught at " + describe(caughtAt) + '\n';
    writeWithWaiting(out);
  }
}

std::string outside(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 16);
  size_t at = 0;
  // The limit is tested before each step and a sequence is never split, so the result can overrun
  // it: with maxBytes 4, "abc" followed by 0x1b gives 7 bytes.
  while (at < text.size() && out.size() < maxBytes) {
    const size_t n = utf8SequenceAt(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    // U+0080..U+009F (C1 controls) are C2 80..C2 9F in UTF-8.
    const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
    if (c1) {
      appendEscapedByte(out, c);
      appendEscapedByte(out, static_cast<unsigned char>(text[at + 1]));
      at += 2;
      continue;
    }
    // A bad byte is skipped alone, so decoding starts afresh at the next one: c3 41 gives "\xc3"
    // and then "A".
    if (n == 0 || isControl(c)) {
      appendEscapedByte(out, c);
      at += 1;
      continue;
    }
    out.append(text.substr(at, n));
    at += n;
  }
  if (at < text.size()) out += "\u2026(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace qen::log
