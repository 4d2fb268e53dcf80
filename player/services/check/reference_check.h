#pragma once

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// Pages and the references between them that lead nowhere: no pages, pages
// that can never be shown, ids that hide a later page, a start page that is
// not there, scrolling elements whose content page is missing, and content
// pages that show one another in a circle.
class ReferenceCheck {
 public:
  static void run(const CheckedProject& project, CheckFindings& findings);

 private:
  static void _checkPages(const CheckedProject& project, CheckFindings& findings);
  static void _checkStartPage(const CheckedProject& project, CheckFindings& findings);
  static void _checkScrolling(const CheckedProject& project, CheckFindings& findings);
};

}  // namespace qen
