#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace qen::log {

// One event per line on standard error. `text` starts with its bracketed tag,
// e.g. "[qen-r] ..." or "[FTP] ...".
//
// Lines logged by the thread running the main loop are collected and written
// together on the loop's next turn (or once 16 KiB are waiting, or at exit):
// a busy control link logs a line per value, and one write per line would
// cost more than applying the value. Lines from other threads, and errors,
// are written at once, after whatever is waiting, so the order holds.
//
// A line is one line: control characters in `text` (a line break, an escape
// sequence) are written escaped ("\n", "\x1b"), so that no text can start a
// line of its own in the log.
void line(std::string_view text);
// Writes the lines still waiting.
void flush();

// An error: `prefix` (tag and context) followed by the error's text, then on the
// next line where it was raised (for the player's own errors) and where it was
// caught.
void error(std::string_view prefix, const std::exception& e,
           std::source_location caughtAt = std::source_location::current());
void error(std::string_view prefix, std::exception_ptr e,
           std::source_location caughtAt = std::source_location::current());

// A text that came from outside (the control link, a notice, an FTP client, a
// project server, a file name), made fit for a log line: bytes that are not
// UTF-8 and control characters (C0, DEL, C1) escaped as "\xNN" (or "\n",
// "\r", "\t"), cut to about `maxBytes` with "…(N bytes)" saying how long it was.
inline constexpr size_t outsideTextBytes = 512;
std::string outside(std::string_view text, size_t maxBytes = outsideTextBytes);

}  // namespace qen::log
