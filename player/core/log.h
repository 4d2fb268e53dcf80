#pragma once

#include <exception>
#include <source_location>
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

}  // namespace qen::log
