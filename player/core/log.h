#pragma once

#include <exception>
#include <source_location>
#include <string_view>

namespace qen::log {

// One event per line on standard error. `text` starts with its bracketed tag,
// e.g. "[qen-r] ..." or "[FTP] ...".
void line(std::string_view text);

// An error: `prefix` (tag and context) followed by the error's text, then on the
// next line where it was raised (for the player's own errors) and where it was
// caught.
void error(std::string_view prefix, const std::exception& e,
           std::source_location caughtAt = std::source_location::current());
void error(std::string_view prefix, std::exception_ptr e,
           std::source_location caughtAt = std::source_location::current());

}  // namespace qen::log
