/*
 * Walks the document's pages once and records pointers to pages and elements in hash maps, from
 * which the lookups answer. Each lookup first calls _ensureBuilt(), which rebuilds after
 * invalidate() or when the page list looks different. The maps hold raw pointers into the
 * document, and the returned lists may live inside the maps, so neither may be kept across a
 * structural change or a rebuild.
 */
#include "emulator/scene/document_element_index.h"

#include <utility>

#include "emulator/live/element_links.h"

namespace qen {

namespace {
// One shared empty list lets a lookup that finds nothing still return a reference.
const std::vector<Json*>& noElements() {
  static const std::vector<Json*> none;
  return none;
}
}  // namespace

void DocumentElementIndex::walkElements(Json& page, const std::function<void(Json&)>& visit) {
  // An explicit stack of (list, next index): nesting depth costs no C++ stack.
  std::vector<std::pair<Json*, size_t>> stack;
  Json* elements = doc::member(page, "elements");
  if (elements && elements->is_array()) stack.emplace_back(elements, 0);
  while (!stack.empty()) {
    // These references must not be used after the emplace_back below, which may move the stack's
    // entries.
    auto& [list, next] = stack.back();
    if (next >= list->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the children are pushed, so the walk later resumes at the next
    // sibling: a with child b, then c, is visited as a, b, c.
    Json& element = (*list)[next++];
    if (!element.is_object()) continue;
    visit(element);
    Json* children = doc::member(element, "children");
    if (children && children->is_array() && !children->empty()) stack.emplace_back(children, 0);
  }
}

void DocumentElementIndex::_ensureBuilt() {
  Json* pages = doc::member(_document, "pages");
  const Json* first = pages && pages->is_array() && !pages->empty() ? &(*pages)[0] : nullptr;
  size_t count = pages && pages->is_array() ? pages->size() : 0;
  // Only the first page's address and the page count are compared; other structural changes need
  // invalidate().
  if (_built && first == _firstPage && count == _pageCount) return;
  _build(pages && pages->is_array() ? pages : nullptr);
  _firstPage = first;
  _pageCount = count;
  _built = true;
}

void DocumentElementIndex::_build(Json* pages) {
  _pages.clear();
  _firstAnywhere.clear();
  _pagesByLinkId.clear();
  if (!pages) return;
  for (Json& page : *pages) {
    if (!page.is_object()) continue;
    std::string pageLinkId = doc::trimmedText(doc::member(page, "link_id"));
    if (!pageLinkId.empty()) _pagesByLinkId[pageLinkId].push_back(&page);
    PageIndex& index = _pages[&page];
    walkElements(page, [&](Json& element) {
      std::string id = doc::text(doc::member(element, "id"));
      if (!id.empty()) {
        // try_emplace keeps an entry that is already there, so the first element in walk order
        // wins when ids repeat.
        index.firstById.try_emplace(id, &element);
        _firstAnywhere.try_emplace(id, &element);
      }
      std::string linkId = ElementLinks::linkId(element);
      if (!linkId.empty()) index.byLinkId[linkId].push_back(&element);
    });
  }
}

Json* DocumentElementIndex::elementOnPage(const Json& page, const std::string& id) {
  _ensureBuilt();
  // Pages are matched by address, not content: a copy of a page finds nothing.
  auto pageIt = _pages.find(&page);
  if (pageIt == _pages.end()) return nullptr;
  auto it = pageIt->second.firstById.find(id);
  return it == pageIt->second.firstById.end() ? nullptr : it->second;
}

Json* DocumentElementIndex::elementAnywhere(const std::string& id) {
  _ensureBuilt();
  auto it = _firstAnywhere.find(id);
  return it == _firstAnywhere.end() ? nullptr : it->second;
}

const std::vector<Json*>& DocumentElementIndex::elementsWithLinkId(const Json& page, const std::string& linkId) {
  _ensureBuilt();
  auto pageIt = _pages.find(&page);
  if (pageIt == _pages.end()) return noElements();
  auto it = pageIt->second.byLinkId.find(linkId);
  return it == pageIt->second.byLinkId.end() ? noElements() : it->second;
}

const std::vector<Json*>& DocumentElementIndex::pagesWithLinkId(const std::string& linkId) {
  _ensureBuilt();
  auto it = _pagesByLinkId.find(linkId);
  return it == _pagesByLinkId.end() ? noElements() : it->second;
}

}  // namespace qen
