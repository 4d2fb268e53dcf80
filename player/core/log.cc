#include "core/log.h"

#include <cstdio>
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

void write(const std::string& text) {
  // One write call per event so that lines from several threads never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void line(std::string_view text) {
  std::string out(text);
  out += '\n';
  write(out);
}

void error(std::string_view prefix, const std::exception& e, std::source_location caughtAt) {
  std::string out(prefix);
  out += e.what();
  out += '\n';
  if (auto* own = dynamic_cast<const Error*>(&e)) {
    out += "    raised at " + describe(own->where()) + '\n';
  }
  out += "    caught at " + describe(caughtAt) + '\n';
  write(out);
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
