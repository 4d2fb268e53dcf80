#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "services/check/check_finding.h"

namespace qen {

// The findings of one check, in the order the checks made them. Bounded: a
// hostile project cannot make the list grow without end (what is beyond the
// bound is counted, not kept).
class CheckFindings {
 public:
  static constexpr size_t maxKept = 10000;

  void error(std::string kind, CheckPlace place, std::string message);
  void warning(std::string kind, CheckPlace place, std::string message);
  void add(CheckFinding finding);

  const std::vector<CheckFinding>& all() const { return _findings; }
  size_t errors() const { return _errors; }
  size_t warnings() const { return _warnings; }
  // Findings counted but not kept, beyond maxKept.
  size_t dropped() const { return _dropped; }
  // The findings ordered by their kind's group, in the order they were made
  // within a group.
  std::vector<CheckFinding> grouped() const;

 private:
  std::vector<CheckFinding> _findings;
  size_t _errors = 0;
  size_t _warnings = 0;
  size_t _dropped = 0;
};

}  // namespace qen
