#pragma once

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// Elements that show wrong or not at all: a shown state without a style,
// elements wholly outside the canvas (or outside the content a scrolling
// element scrolls over), and ids used twice on one page.
class ElementCheck {
 public:
  static void run(const CheckedProject& project, CheckFindings& findings);

 private:
  static void _checkStates(const CheckedProject& project, CheckFindings& findings);
  static void _checkPlacement(const CheckedProject& project, CheckFindings& findings);
  static void _checkIds(const CheckedProject& project, CheckFindings& findings);
};

}  // namespace qen
