#pragma once

#include <functional>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/task.h"

namespace qen {

class ActionRunner;

// The inbound side of the control link: turns each reported LinkID value
// into page changes and into action entries for the elements bound to it on
// the visible pages, keeps the last value of every LinkID to show it again
// when a page appears, and lists the LinkIDs a page needs.
class LinkIdFeedback {
 public:
  explicit LinkIdFeedback(ActionRunner& runner);

  // The bodies of the runner's operations; they run inside a runner task.
  Task<void> applyWsUpdates(Json message);
  // Applies the message's updates that cannot wait before it returns (every
  // ordinary value); from the first update that names a page verb or a
  // "DELAY" on, the rest is the returned run, to be awaited in order.
  std::optional<Task<void>> applyWsUpdatesNow(Json message);
  // `update` is shared with the cache, never changed.
  Task<void> deliver(std::string linkId, std::shared_ptr<const Json> update, bool cache = true,
                     bool elementsOnly = false);
  Task<void> replayCached();
  std::vector<std::string> collectLinkIdsForPage(const std::string& pageId);

  // The updates a message carries: its `updates` objects, or the message
  // itself when it names a LinkID; none when `updates` is not a list.
  static std::vector<Json> normalizeWsUpdates(Json message);
  // `link_id`, or `LinkID` when `link_id` is absent; trimmed.
  static std::string updateLinkId(const Json& update);

  void setBrightnessHook(std::function<void(int)> hook) { _brightnessHook = std::move(hook); }
  const Json* cached(const std::string& linkId) const;
  size_t cacheSize() const { return _cacheIndex.size(); }
  // What the kept values take, as counted against the byte bound.
  size_t cacheBytes() const { return _cacheBytes; }
  void clearCache();
  // The document's elements or their LinkIDs changed.
  void documentChanged() { _usedLinkIds.reset(); }
  // A rough count of the bytes a JSON value holds in memory.
  static size_t approximateBytes(const Json& value);

 private:
  static bool _isEnvelopeKey(const std::string& key);
  static bool _updateMayWait(const Json& update);
  Task<void> _deliverInTurn(std::vector<Json> updates);
  // The cache, brightness and page feedback; false when nothing more is to
  // be done (the update named pages only).
  bool _deliverBeforeElements(const std::string& linkId, const std::shared_ptr<const Json>& kept, bool cache,
                              bool elementsOnly);
  static std::vector<Json> _entriesFor(const Json& update, const std::string& targetId);
  // Adds the elements whose values it changed to `changed`.
  void _deliverNow(const std::string& linkId, std::shared_ptr<const Json> kept, std::vector<const Json*>& changed);
  void _store(const std::string& linkId, std::shared_ptr<const Json> update);
  // Whether an element of the project shows values of this LinkID (its
  // value must be there when the element's page is shown later).
  bool _usedByProject(const std::string& linkId);
  void _forget(const std::string& linkId);
  void _trimCache();
  void _logCacheOverflow(const std::string& what);
  void _applyPageLinkIdFeedback(const std::string& linkId, const Json& update);
  bool _updateTargetsPagesOnly(const std::string& linkId, const Json& update);
  bool _visiblePagesHaveInboundElement(const std::string& linkId, const std::vector<std::string>& visible);
  std::vector<Json*> _targetsForLinkId(const std::string& linkId);
  void _collectFromScrollingElement(const Json& element, std::vector<std::string>& out,
                                    std::vector<std::string>& visited);
  void _collectFromPage(Json& page, std::vector<std::string>& out, std::vector<std::string>& visited);

  ActionRunner& _runner;
  std::function<void(int)> _brightnessHook;
  // Last update per LinkID. Replays follow the order in which each LinkID was
  // first stored (`order`); storing again keeps the place. Bounded in count
  // and in bytes: values of LinkIDs that no element of the project shows go
  // first, oldest first; those of LinkIDs in use only when nothing else is left.
  struct KeptValue {
    std::string linkId;
    std::shared_ptr<const Json> update;
    size_t bytes = 0;
    unsigned long long order = 0;
  };
  using Kept = std::list<KeptValue>;
  Kept _keptUsed;
  Kept _keptUnused;
  std::unordered_map<std::string, std::pair<Kept*, Kept::iterator>> _cacheIndex;
  size_t _cacheBytes = 0;
  unsigned long long _nextOrder = 0;
  size_t _cacheLimit;
  size_t _cacheByteLimit;
  std::optional<std::unordered_set<std::string>> _usedLinkIds;
  std::unordered_set<std::string> _overflowsLogged;
  std::string _logLine;
};

}  // namespace qen
