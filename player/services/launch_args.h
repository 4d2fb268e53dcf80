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
  // (surrounding blanks and one pair of double quotes removed), or none.
  // Options (text starting with "-") are never paths.
  static std::optional<std::string> resolveProjectPath(const std::string& raw);
};

}  // namespace qen
