#pragma once

#include <optional>
#include <string>

namespace qen::settings {

// The player's settings: limits, ports and folders that have a built-in
// default and can be changed per machine (a second player on one machine,
// tests, a panel with more memory).
//
// A setting named "max_bundle_bytes" is read from the environment variable
// QEN_R_MAX_BUNDLE_BYTES when it is set and not empty, else from the
// preferences store under the key "max_bundle_bytes", else its default.
// Values that cannot be read, or lie outside the range a setting allows,
// give the default (and one log line).

std::optional<std::string> text(const std::string& name);
std::string text(const std::string& name, const std::string& fallback);
long long integer(const std::string& name, long long fallback, long long min, long long max);

// The environment variable that overrides a setting ("max_bundle_bytes" ->
// "QEN_R_MAX_BUNDLE_BYTES").
std::string environmentName(const std::string& name);

}  // namespace qen::settings
