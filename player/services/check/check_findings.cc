/*
 * Collects the findings of a check behind one entry point: error() and warning() only set the
 * severity and hand over to add(), which counts and stores.
 */
#include "services/check/check_findings.h"

#include <algorithm>

#include "services/check/check_kinds.h"

namespace qen {

void CheckFindings::error(std::string kind, CheckPlace place, std::string message) {
  add({CheckSeverity::error, std::move(kind), std::move(place), std::move(message)});
}

void CheckFindings::warning(std::string kind, CheckPlace place, std::string message) {
  add({CheckSeverity::warning, std::move(kind), std::move(place), std::move(message)});
}

void CheckFindings::add(CheckFinding finding) {
  (finding.severity == CheckSeverity::error ? _errors : _warnings) += 1;
  // The severity counter has gone up by now, so finding 10001 still shows in errors() or
  // warnings() and only its details are lost.
  if (_findings.size() >= maxKept) {
    ++_dropped;
    return;
  }
  _findings.push_back(std::move(finding));
}

std::vector<CheckFinding> CheckFindings::grouped() const {
  std::vector<CheckFinding> out = _findings;
  std::stable_sort(out.begin(), out.end(), [](const CheckFinding& a, const CheckFinding& b) {
    return CheckKinds::groupOrder(a.kind) < CheckKinds::groupOrder(b.kind);
  });
  return out;
}

}  // namespace qen
