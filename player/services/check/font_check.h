#pragma once

#include <optional>
#include <string>

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// Font families a project names (labels' "font-family", glyph icons'
// family) that no registered font provides, with the face drawn instead.
// Run after the project's fonts were loaded, as the player loads them.
class FontCheck {
 public:
  static void run(const CheckedProject& project, CheckFindings& findings);
  // The family text in `family` is drawn with when it is not that family
  // itself (compared in any letter case); none when the family is there.
  static std::optional<std::string> substituteFor(const std::string& family);
};

}  // namespace qen
