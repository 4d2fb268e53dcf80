/*
 * Finds the project to open among the arguments by cleaning each one into a path and testing it on
 * disk, and writes a path in a form that the same cleaning reads back.
 */
#include "services/platform/launch_args.h"

#include "core/paths.h"
#include "core/preferences.h"
#include "core/text.h"
#include "services/project/project_loader.h"

namespace qen {

std::optional<std::string> LaunchArgs::projectPathFrom(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (auto path = resolveProjectPath(arg)) return path;
  return std::nullopt;
}

std::optional<std::string> LaunchArgs::resolveProjectPath(const std::string& raw) {
  std::string s = text::trim(raw);
  // The size test keeps a lone quote from counting as a pair.
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (text::startsWith(s, "file://")) {
    auto decoded = Preferences::pathOfText(s);
    if (!decoded) return std::nullopt;
    s = *decoded;
  }
  // Tested before the path is made absolute, which would hide a leading "-"; "./-a" still counts
  // as a path.
  if (s.empty() || s.front() == '-') return std::nullopt;
  std::string p = paths::absoluteNormalized(s);
  if (paths::isRegularFile(p) && ProjectLoader::isPlayerProjectFile(p)) return p;
  return std::nullopt;
}

std::string LaunchArgs::forwardText(const std::string& path) {
  // The stored form of a path is exactly this: UTF-8 as it is, else a URI.
  return Preferences::textOfPath(path).value_or(path);
}

}  // namespace qen
