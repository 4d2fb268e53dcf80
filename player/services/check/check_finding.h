#pragma once

#include <optional>
#include <string>

namespace qen {

// How bad a finding is: an error means the panel shows something wrong or
// nothing at all; a warning, that it works but likely not as designed.
enum class CheckSeverity { error, warning };

// Where a finding is: the page (its canonical id, or "#N" by its position),
// the element (its id, or "#N.M" by its position on the page) and the file
// (relative to the project folder when it lies inside), each when known.
struct CheckPlace {
  std::optional<std::string> page;
  std::optional<std::string> element;
  std::optional<std::string> file;
};

// One problem a panel would meet. `kind` is a short stable word that tools
// may rely on; `message` is for people.
struct CheckFinding {
  CheckSeverity severity = CheckSeverity::error;
  std::string kind;
  CheckPlace place;
  std::string message;
};

}  // namespace qen
