#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// Page references: a text, trimmed, matched against each page's `id` and then
// its `name` (trimmed too), page by page in document order. One rule for
// both sides: a page's canonical id is its trimmed `id` text, else its
// trimmed `name` text, so every page with a canonical id is found by it.
class PageRefs {
 public:
  // The trimmed text of `id` when not empty, else that of `name` when not empty.
  static std::optional<std::string> canonicalId(const Json& page);
  // The trimmed text of `id` (empty when absent): the page id its elements
  // are registered under.
  static std::string idText(const Json& page);

  // The first page whose trimmed `id` or `name` text equals the trimmed
  // reference; null for a blank reference or no match.
  static Json* findPage(Json& document, const std::string& ref);
  static const Json* findPage(const Json& document, const std::string& ref);

  static std::optional<std::string> resolve(const Json& document, const std::string& ref);

  static bool isSubpage(const Json& page);

  // Any page may be shown inside a scrolling element, marked as a sub-page or not.
  static Json* findSubpageForScrolling(Json& document, const std::string& ref);
  static const Json* findSubpageForScrolling(const Json& document, const std::string& ref);
};

}  // namespace qen
