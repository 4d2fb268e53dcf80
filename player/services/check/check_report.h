#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/document.h"
#include "services/check/check_findings.h"
#include "services/check/link_id_check.h"

namespace qen {

// The counts a check reports beside its findings.
struct CheckSummary {
  size_t pages = 0;
  size_t elements = 0;
  size_t pictures = 0;
  uint64_t pictureBytesDecoded = 0;
  LinkIdCheck::Bindings linkIds;      // LinkID -> ids of the elements it drives
  LinkIdCheck::Bindings pageLinkIds;  // LinkID -> pages it shows and hides
};

// What a check of one project found, as a text for people or as JSON for
// tools (keys in a fixed order; new keys may be added, none renamed).
class CheckReport {
 public:
  CheckReport(std::string project, CheckFindings findings, CheckSummary summary)
      : _project(std::move(project)), _findings(std::move(findings)), _summary(std::move(summary)) {}

  const std::string& project() const { return _project; }
  const CheckFindings& findings() const { return _findings; }
  const CheckSummary& summary() const { return _summary; }
  bool hasErrors() const { return _findings.errors() > 0; }

  Json toJson() const;
  std::string toText() const;

 private:
  std::string _project;
  CheckFindings _findings;
  CheckSummary _summary;
};

}  // namespace qen
