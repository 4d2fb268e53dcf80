#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qen {

// Which command-line argument names the project to open.
class LaunchArgs {
 public:
  // The first argument that resolveProjectPath accepts; later ones are ignored.
  static std::optional<std::string> projectPathFrom(const std::vector<std::string>& args);

  // Absolute, normalised path of an existing project file named by `raw`
  // (surrounding blanks and one pair of double quotes removed; a file:// URI
  // stands for its path), or none. Options (text starting with "-") are
  // never paths.
  static std::optional<std::string> resolveProjectPath(const std::string& raw);

  // `path` as one line of UTF-8 text for a forward to the running player:
  // as it is, or as a file:// URI when its bytes are not UTF-8 (a name in a
  // Windows code page, say). resolveProjectPath reads both.
  static std::string forwardText(const std::string& path);
};

}  // namespace qen
