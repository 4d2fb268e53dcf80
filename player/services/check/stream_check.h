#pragma once

#include <optional>
#include <string>

#include "services/check/check_findings.h"
#include "services/check/checked_project.h"

namespace qen {

// Addresses of stream elements that cannot be opened by their form alone
// (nothing is connected to): an unknown scheme, no host, a malformed
// address, a file that is not there; and stream elements with no address.
class StreamCheck {
 public:
  static void run(const CheckedProject& project, CheckFindings& findings);
  // Why the stream element cannot open `address` (trimmed, not empty), or
  // none when its form is one it opens.
  static std::optional<std::string> problemWith(const std::string& address);
};

}  // namespace qen
