#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// Page references: a text, trimmed, matched against each page's `id` and then
// its `name`, page by page in document order.
class PageRefs {
 public:
  // The text of `id` when not empty, else the text of `name` when not empty.
  static std::optional<std::string> canonicalId(const Json& page);

  // The first page whose `id` or `name` text equals the trimmed reference;
  // null for a blank reference or no match.
  static Json* findPage(Json& document, const std::string& ref);
  static const Json* findPage(const Json& document, const std::string& ref);

  static std::optional<std::string> resolve(const Json& document, const std::string& ref);

  static bool isSubpage(const Json& page);

  // Any page may be shown inside a scrolling element, marked as a sub-page or not.
  static Json* findSubpageForScrolling(Json& document, const std::string& ref);
  static const Json* findSubpageForScrolling(const Json& document, const std::string& ref);
};

}  // namespace qen
