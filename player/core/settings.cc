/*
 * Looks a setting up by name, in the environment first and the preferences store second, at every
 * call anew. The integer form parses what the text form finds and checks it. Unusable text is
 * logged, a missing value is not.
 */
#include "core/settings.h"

#include <glib.h>

#include <cctype>

#include "core/log.h"
#include "core/preferences.h"
#include "core/text.h"

namespace qen::settings {

std::string environmentName(const std::string& name) {
  std::string env = "QEN_R_";
  // toupper is undefined for negative char values, hence the detour through unsigned char.
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

std::optional<std::string> text(const std::string& name) {
  if (const char* env = g_getenv(environmentName(name).c_str()); env && *env) return std::string(env);
  return Preferences::instance().getString(name);
}

std::string text(const std::string& name, const std::string& fallback) { return text(name).value_or(fallback); }

long long integer(const std::string& name, long long fallback, long long min, long long max) {
  auto raw = text(name);
  if (!raw) return fallback;
  auto value = text::parseWholeNumber(*raw);
  // Both bounds are allowed values themselves.
  if (!value || *value < min || *value > max) {
    log::line("[qen-r] setting " + name + " ignored (not a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + "): " + *raw);
    return fallback;
  }
  return *value;
}

}  // namespace qen::settings
