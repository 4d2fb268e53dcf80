#pragma once

#include <string>

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// The action lists of elements, pages and the screensaver as the action
// runner would meet them: lists it refuses, entries whose page or target
// element is not there, entries that do nothing, and state switches to a
// state the element has no look for.
class ActionCheck {
 public:
  static void run(const CheckedProject& project, CheckFindings& findings);

 private:
  struct Owner {
    const Json* object = nullptr;  // the element, page or project whose list it is
    const CheckedProject::Element* element = nullptr;
    CheckPlace place;
    std::string list;  // the list's key
  };
  static void _checkList(const CheckedProject& project, const Json& list, const Owner& owner,
                         CheckFindings& findings, bool children);
  static void _checkEntry(const CheckedProject& project, const Json& entry, const Owner& owner,
                          CheckFindings& findings);
  static void _checkState(const CheckedProject& project, const Json& entry, const std::string& target,
                          const std::string& state, const Owner& owner, CheckFindings& findings);
};

}  // namespace qen
