#pragma once

#include <glib.h>

#include <source_location>
#include <string>

#include "core/error.h"

namespace qen {

// A failed GLib/GIO call, with its domain and code.
class GioError : public Error {
 public:
  GioError(const GError* error, std::source_location where = std::source_location::current())
      : Error(error ? error->message : "unknown GLib error", where),
        _domain(error ? error->domain : 0),
        _code(error ? error->code : 0) {}

  GQuark domain() const noexcept { return _domain; }
  int code() const noexcept { return _code; }
  bool matches(GQuark domain, int code) const noexcept { return _domain == domain && _code == code; }

 private:
  GQuark _domain;
  int _code;
};

// Throws (and frees) `error` when set.
inline void throwIfError(GError* error, std::source_location where = std::source_location::current()) {
  if (!error) return;
  GioError e(error, where);
  g_error_free(error);
  throw e;
}

}  // namespace qen
