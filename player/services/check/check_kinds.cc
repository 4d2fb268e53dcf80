/*
 * Holds the fixed table that puts each finding word in a report group, and the order of those
 * groups. A lookup goes from word to group in groupOf(), then from group to position in
 * groupOrder(), which CheckFindings::grouped() sorts by.
 */
#include "services/check/check_kinds.h"

#include <algorithm>

namespace qen {

const std::vector<CheckKinds::Kind>& CheckKinds::all() {
  static const std::vector<Kind> kinds = {
      {"project-without-pages", "Pages"},
      {"page-without-id", "Pages"},
      {"duplicate-page-id", "Pages"},
      {"start-page-missing", "Pages"},
      {"picture-missing", "Pictures"},
      {"picture-undecodable", "Pictures"},
      {"picture-too-large", "Pictures"},
      {"page-pictures-over-cache", "Pictures"},
      {"font-missing", "Fonts"},
      {"page-ref-missing", "References"},
      {"subpage-cycle", "References"},
      {"action-refused", "Actions"},
      {"action-target-missing", "Actions"},
      {"action-ignored", "Actions"},
      {"state-without-style", "Elements"},
      {"element-outside-canvas", "Elements"},
      {"duplicate-element-id", "Elements"},
      {"stream-address-invalid", "Streams"},
      {"stream-address-empty", "Streams"},
      {"link-id-unused", "LinkIDs"},
      {"link-id-missing", "LinkIDs"},
      {"link-id-element-without-id", "LinkIDs"},
  };
  return kinds;
}

const std::vector<std::string_view>& CheckKinds::groups() {
  // Group names must be spelled as in the table above; one that differs would sort its kinds last.
  static const std::vector<std::string_view> order = {"Pages",    "Pictures", "Fonts",   "References",
                                                      "Actions",  "Elements", "Streams", "LinkIDs"};
  return order;
}

std::string_view CheckKinds::groupOf(std::string_view kind) {
  for (const auto& k : all())
    if (k.word == kind) return k.group;
  return "Other";
}

size_t CheckKinds::groupOrder(std::string_view kind) {
  const auto& order = groups();
  // A word outside the table gives "Other", which is not in the order, so find() returns end() and
  // the result is 8: after "LinkIDs" at 7.
  auto it = std::find(order.begin(), order.end(), groupOf(kind));
  return static_cast<size_t>(it - order.begin());
}

}  // namespace qen
