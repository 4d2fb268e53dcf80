#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qen {

// The kinds of findings a check makes, each in a group that the text report
// lists together. The words are stable: tools rely on them.
class CheckKinds {
 public:
  struct Kind {
    std::string_view word;
    std::string_view group;
  };
  static const std::vector<Kind>& all();
  // The groups, in the order the report lists them.
  static const std::vector<std::string_view>& groups();
  // The group of a kind ("Other" for a word not in the table).
  static std::string_view groupOf(std::string_view kind);
  static size_t groupOrder(std::string_view kind);
};

}  // namespace qen
