#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/document.h"

namespace qen {

// Lookups into the pages of a shown document that would otherwise walk every
// element for each control-link value: elements by id and by LinkID
// attribute, pages by their `link_id`.
//
// Built on first use. The player never adds or removes pages or elements
// while a project is shown (actions only change values inside elements, and
// elements inside lists keep their addresses when their own keys change), so
// the index stays valid; call `invalidate` after changing the document's
// structure. A replaced list of pages is noticed and rebuilds the index.
class DocumentElementIndex {
 public:
  explicit DocumentElementIndex(Json& document) : _document(document) {}

  void invalidate() { _built = false; }

  // Every element of a page, depth first in document order, each element
  // before its children; entries that are not objects are skipped.
  static void walkElements(Json& page, const std::function<void(Json&)>& visit);

  // The first element of `page` (in walk order) whose `id` text is `id`.
  Json* elementOnPage(const Json& page, const std::string& id);
  // The first such element of any page, pages in document order.
  Json* elementAnywhere(const std::string& id);
  // The elements of `page` whose LinkID attribute is `linkId`, in walk order.
  const std::vector<Json*>& elementsWithLinkId(const Json& page, const std::string& linkId);
  // Pages whose trimmed `link_id` is `linkId`, in document order.
  const std::vector<Json*>& pagesWithLinkId(const std::string& linkId);

 private:
  struct PageIndex {
    std::unordered_map<std::string, Json*> firstById;
    std::unordered_map<std::string, std::vector<Json*>> byLinkId;
  };

  void _ensureBuilt();
  void _build(Json* pages);

  Json& _document;
  bool _built = false;
  // The list of pages the index was built from, to notice a replaced one.
  const Json* _firstPage = nullptr;
  size_t _pageCount = 0;
  std::unordered_map<const Json*, PageIndex> _pages;
  std::unordered_map<std::string, Json*> _firstAnywhere;
  std::unordered_map<std::string, std::vector<Json*>> _pagesByLinkId;
};

}  // namespace qen
