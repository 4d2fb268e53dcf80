#pragma once

#include <string>
#include <utility>
#include <vector>

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// The LinkIDs of a project: which elements and pages each one drives, and
// LinkIDs that drive nothing (an element that neither takes values from the
// control system nor sends any), elements that wait for values without a
// LinkID, and bound elements that values cannot reach for want of an id.
class LinkIdCheck {
 public:
  // LinkID -> labels of what it drives, in the order first met.
  using Bindings = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Result {
    Bindings elements;
    Bindings pages;
  };
  static Result run(const CheckedProject& project, CheckFindings& findings);
};

}  // namespace qen
