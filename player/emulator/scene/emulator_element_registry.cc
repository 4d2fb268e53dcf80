/*
 * Keeps, for each page, a list of registered elements that only grows, with two indexes into it:
 * one from element id to position, one from link id to positions. Registration updates the list
 * and both indexes together; lookups and element queries read through them, and redraws run the
 * callback of the entry found. Positions stay valid because single entries are replaced in place,
 * never removed: elements leave only when their whole page is purged or everything is cleared.
 */
#include "emulator/scene/emulator_element_registry.h"

#include <algorithm>

#include "emulator/live/element_links.h"

namespace qen {

const EmulatorElementRegistry::Entry* EmulatorElementRegistry::PageEntries::find(const std::string& elementId) const {
  auto it = indexById.find(elementId);
  return it == indexById.end() ? nullptr : &entries[it->second].second;
}

// Empty link ids are left out of the index. A new element's position is the highest so far and
// lands at the end, but an older element that changes its link id may land in the middle: position
// 3 put into 0, 2, 5 gives 0, 2, 3, 5.
void EmulatorElementRegistry::PageEntries::indexLinkId(const std::string& linkId, size_t position) {
  if (linkId.empty()) return;
  auto& positions = positionsByLinkId[linkId];
  positions.insert(std::lower_bound(positions.begin(), positions.end(), position), position);
}

// Does nothing for a link id that was never indexed, such as an empty one. A link id whose last
// position goes loses its key too.
void EmulatorElementRegistry::PageEntries::unindexLinkId(const std::string& linkId, size_t position) {
  auto it = positionsByLinkId.find(linkId);
  if (it == positionsByLinkId.end()) return;
  auto& positions = it->second;
  auto at = std::lower_bound(positions.begin(), positions.end(), position);
  if (at != positions.end() && *at == position) positions.erase(at);
  if (positions.empty()) positionsByLinkId.erase(it);
}

const EmulatorElementRegistry::PageEntries* EmulatorElementRegistry::_page(const std::string& pageId) const {
  auto it = std::find_if(_pages.begin(), _pages.end(), [&](const PageEntries& p) { return p.pageId == pageId; });
  return it == _pages.end() ? nullptr : &*it;
}

// The returned reference holds only until another page is added or removed, since either can move
// the stored pages.
EmulatorElementRegistry::PageEntries& EmulatorElementRegistry::_pageOrNew(const std::string& pageId) {
  auto it = std::find_if(_pages.begin(), _pages.end(), [&](const PageEntries& p) { return p.pageId == pageId; });
  if (it != _pages.end()) return *it;
  _pages.push_back(PageEntries{pageId, {}, {}});
  return _pages.back();
}

void EmulatorElementRegistry::_run(const Entry* entry) {
  // Callers pass lookup results straight in, so null means the element was not found, and an entry
  // may have no callback.
  if (!entry || !entry->refresh) return;
  // A copy, since a redraw may register again and replace the entry.
  RefreshCallback refresh = entry->refresh;
  refresh();
}

void EmulatorElementRegistry::registerElement(const std::string& pageId, const std::string& elementId,
                                              RefreshCallback refresh, Json* element) {
  if (element && element->is_object()) doc::set(*element, "_owner_page_id", pageId);
  PageEntries& page = _pageOrNew(pageId);
  Entry entry{std::move(refresh), element, element ? ElementLinks::linkId(*element) : ""};
  // The next free position is only a proposal: with three entries a new id gets 3, while an id
  // already at 1 keeps 1.
  auto [it, added] = page.indexById.try_emplace(elementId, page.entries.size());
  size_t position = it->second;
  if (added) {
    // Must come before the move below, which takes the link id out of the entry.
    page.indexLinkId(entry.linkId, position);
    page.entries.emplace_back(elementId, std::move(entry));
    return;
  }
  Entry& existing = page.entries[position].second;
  if (existing.linkId != entry.linkId) {
    // Needs the old link id, so it runs before the entry is overwritten.
    page.unindexLinkId(existing.linkId, position);
    page.indexLinkId(entry.linkId, position);
  }
  existing = std::move(entry);
}

const EmulatorElementRegistry::Entry* EmulatorElementRegistry::lookup(
    const std::string& elementId, const std::optional<std::string>& preferPageId,
    const std::vector<std::string>* visiblePageIds) const {
  // The preferred page is tried even when it is not among the visible ones.
  if (preferPageId && !preferPageId->empty())
    if (const PageEntries* preferred = _page(*preferPageId))
      if (const Entry* entry = preferred->find(elementId)) return entry;
  if (!visiblePageIds) {
    for (const PageEntries& page : _pages)
      if (const Entry* entry = page.find(elementId)) return entry;
    return nullptr;
  }
  // An empty list finds nothing here, unlike null, which searches all pages.
  for (const std::string& pageId : *visiblePageIds)
    if (const PageEntries* page = _page(pageId))
      if (const Entry* entry = page->find(elementId)) return entry;
  return nullptr;
}

void EmulatorElementRegistry::refreshElement(const std::string& elementId,
                                             const std::optional<std::string>& preferPageId,
                                             const std::vector<std::string>* visiblePageIds) const {
  _run(lookup(elementId, preferPageId, visiblePageIds));
}

void EmulatorElementRegistry::refreshOnVisiblePages(const std::string& elementId,
                                                    const std::vector<std::string>& pageIds) const {
  // Looked up afresh for each page: a redraw may change the registry.
  for (const std::string& pageId : pageIds)
    if (const PageEntries* page = _page(pageId)) _run(page->find(elementId));
}

std::vector<Json*> EmulatorElementRegistry::liveElementsOnPages(const std::vector<std::string>& pageIds) const {
  std::vector<Json*> elements;
  for (const std::string& pageId : pageIds) {
    const PageEntries* page = _page(pageId);
    if (!page) continue;
    // Elements registered without an object are skipped, so the result holds no null pointers. A
    // page listed twice contributes its elements twice.
    for (const auto& [elementId, entry] : page->entries)
      if (entry.element) elements.push_back(entry.element);
  }
  return elements;
}

std::vector<Json*> EmulatorElementRegistry::liveElementsWithLinkId(const std::string& linkId,
                                                                 const std::vector<std::string>& pageIds) const {
  std::vector<Json*> elements;
  if (linkId.empty()) return elements;
  for (const std::string& pageId : pageIds) {
    const PageEntries* page = _page(pageId);
    if (!page) continue;
    auto it = page->positionsByLinkId.find(linkId);
    if (it == page->positionsByLinkId.end()) continue;
    for (size_t position : it->second)
      if (Json* element = page->entries[position].second.element) elements.push_back(element);
  }
  return elements;
}

void EmulatorElementRegistry::purgePage(const std::string& pageId) {
  // The page's indexes go with it; other pages' positions count within their own lists and stay
  // right.
  std::erase_if(_pages, [&](const PageEntries& p) { return p.pageId == pageId; });
}

void EmulatorElementRegistry::clear() { _pages.clear(); }

}  // namespace qen
