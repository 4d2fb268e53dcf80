#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/document.h"

namespace qen {

// Every drawn element with an id, by the page layer that drew it: its redraw
// callback and its object in the shown document (not a copy). Pages and
// elements keep registration order.
class EmulatorElementRegistry {
 public:
  using RefreshCallback = std::function<void()>;

  struct Entry {
    RefreshCallback refresh;
    Json* element = nullptr;
    // The element's "LinkID" attribute when it registered, trimmed.
    std::string linkId;
  };

  // Stamps `_owner_page_id` on the element; a second registration of the same
  // id on the page replaces the entry in its original place.
  void registerElement(const std::string& pageId, const std::string& elementId, RefreshCallback refresh,
                       Json* element);

  // The preferred page's entry, else the first page that has the element: among
  // all pages in registration order when `visiblePageIds` is null, else among
  // the visible pages in their order. The pointer lasts until the next change.
  const Entry* lookup(const std::string& elementId, const std::optional<std::string>& preferPageId = std::nullopt,
                      const std::vector<std::string>* visiblePageIds = nullptr) const;

  // Redraws the entry that `lookup` finds, if any.
  void refreshElement(const std::string& elementId, const std::optional<std::string>& preferPageId = std::nullopt,
                      const std::vector<std::string>* visiblePageIds = nullptr) const;

  // Redraws the element on every listed page that has it.
  void refreshOnVisiblePages(const std::string& elementId, const std::vector<std::string>& pageIds) const;

  // Element objects of the listed pages, page by page, in registration order.
  std::vector<Json*> liveElementsOnPages(const std::vector<std::string>& pageIds) const;

  // The same, limited to the elements whose "LinkID" attribute was `linkId`
  // when they registered; found through an index, without a walk per value.
  std::vector<Json*> liveElementsWithLinkId(const std::string& linkId, const std::vector<std::string>& pageIds) const;

  void purgePage(const std::string& pageId);
  void clear();

 private:
  struct PageEntries {
    std::string pageId;
    std::vector<std::pair<std::string, Entry>> entries;
    std::unordered_map<std::string, size_t> indexById;
    // Positions in `entries` by LinkID, ascending (registration order).
    std::unordered_map<std::string, std::vector<size_t>> positionsByLinkId;

    const Entry* find(const std::string& elementId) const;
    void indexLinkId(const std::string& linkId, size_t position);
    void unindexLinkId(const std::string& linkId, size_t position);
  };

  const PageEntries* _page(const std::string& pageId) const;
  PageEntries& _pageOrNew(const std::string& pageId);
  static void _run(const Entry* entry);

  // Few pages are registered at a time, so they are searched in order.
  std::vector<PageEntries> _pages;
};

}  // namespace qen
