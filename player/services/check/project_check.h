#pragma once

#include <stdexcept>
#include <string>

#include "core/document.h"
#include "services/check/check_report.h"

namespace qen {

// Checks a project before it ships: loads it exactly as the player opens it
// (the same loader with its limits and passes, the same fonts) and lists
// every problem a panel would meet, without drawing anything. A bundle is
// unpacked into a private scratch folder that is removed again, also on
// failure; nothing is written beside the project.
class ProjectCheck {
 public:
  // The project cannot be read at all: no such file, not a project file, a
  // broken bundle or document, or beyond the loader's limits.
  class Unreadable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Blocking: runs the default main context until the load is over. Throws
  // Unreadable. Pictures are decoded on the setting "check_workers" threads
  // (2 by default).
  static CheckReport run(const std::string& path);
  // The checks of a document loaded with its fonts; `shownPath` names it in
  // the report.
  static CheckReport checkLoaded(const Json& document, const std::string& shownPath);

 private:
  static Json _load(const std::string& file);
};

}  // namespace qen
