/*
 * Takes messages from the control system apart into updates, and turns each update into page
 * changes and property entries for the elements bound to its LinkID. applyWsUpdatesNow applies
 * updates at once until one may wait; from there on the rest goes in order through _deliverInTurn
 * and deliver. Both ways share _deliverBeforeElements, _targetsForLinkId and _entriesFor. The
 * latest update of a LinkID is kept, within bounds, so that replayCached can give it to elements
 * again. In the other direction, collectLinkIdsForPage gathers the LinkIDs that a page needs.
 */
#include "emulator/live/link_id_feedback.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/element_links.h"
#include "emulator/scene/page_refs.h"

namespace qen {

namespace {

constexpr const char* kProtocol = "vesk_api_v1";
constexpr const char* kBrightnessLinkId = "30001";

// `Value`, or `value` when `Value` is absent.
const Json* updateValue(const Json& update) {
  if (const Json* value = doc::member(update, "Value")) return value;
  return doc::member(update, "value");
}

// The text an update's key gives its action entry; null reads "null".
std::string entryValueText(const Json& value) { return value.is_null() ? std::string("null") : doc::text(value); }

// Appends an outside text as log::outside gives it; plain printable ASCII,
// what LinkIDs and ids almost always are, as it is, without a copy.
void appendOutside(std::string& line, std::string_view text, size_t maxBytes) {
  const bool plain = text.size() <= maxBytes && std::all_of(text.begin(), text.end(), [](char c) {
                       return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
                     });
  if (plain)
    line.append(text);
  else
    line.append(log::outside(text, maxBytes));
}

// Empty texts are left out, and the first appearance of a LinkID sets its place in the list.
void addOnce(std::vector<std::string>& list, const std::string& linkId) {
  if (!linkId.empty() && std::find(list.begin(), list.end(), linkId) == list.end()) list.push_back(linkId);
}

}  // namespace

LinkIdFeedback::LinkIdFeedback(ActionRunner& runner)
    : _runner(runner),
      _cacheLimit(static_cast<size_t>(settings::integer("link_id_cache_limit", 20000, 1, 10000000))),
      _cacheByteLimit(static_cast<size_t>(
          settings::integer("link_id_cache_bytes", 32ll << 20, 1024, 1ll << 40))) {}

// ---------------------------------------------------------------- messages

std::string LinkIdFeedback::updateLinkId(const Json& update) {
  // A null "link_id" falls back to "LinkID", but a blank one does not: it gives "", and the update
  // is then skipped.
  if (const Json* linkId = doc::member(update, "link_id"); linkId && !linkId->is_null()) return doc::trimmedText(linkId);
  return doc::trimmedText(doc::member(update, "LinkID"));
}

std::vector<Json> LinkIdFeedback::normalizeWsUpdates(Json message) {
  std::vector<Json> updates;
  // The key "updates" alone makes the message a batch, so a value there that is no array yields
  // nothing. Without the key the message itself is the one update, provided it names a LinkID.
  if (Json* batch = doc::member(message, "updates")) {
    if (!batch->is_array()) return updates;
    updates.reserve(batch->size());
    // The message is this call's own: its updates are taken, not copied.
    for (Json& update : *batch)
      if (update.is_object()) updates.push_back(std::move(update));
    return updates;
  }
  if (!updateLinkId(message).empty()) updates.push_back(std::move(message));
  return updates;
}

bool LinkIdFeedback::_isEnvelopeKey(const std::string& key) {
  // The LinkID names the update, and a message's own envelope ("protocol",
  // "action" in the single form) is no element property.
  return key == "link_id" || key == "LinkID" || key == "id" || key == "protocol" || key == "action";
}

bool LinkIdFeedback::_updateMayWait(const Json& update) {
  if (!update.is_object()) return false;
  for (const auto& [key, value] : update.items()) {
    if (_isEnvelopeKey(key)) continue;
    // Judged under the same name that _entriesFor will give the entry, so that "value" and "Value"
    // are treated alike.
    if (ActionRunner::_propertyMayWait(key == "value" ? std::string("Value") : key)) return true;
  }
  return false;
}

// Returns nothing when the message is finished or is not of the expected protocol. Otherwise it
// returns the task for the remaining updates, which the caller has to run.
std::optional<Task<void>> LinkIdFeedback::applyWsUpdatesNow(Json message) {
  const Json* protocol = doc::member(message, "protocol");
  if (!protocol || !protocol->is_string() || protocol->get_ref<const std::string&>() != kProtocol)
    return std::nullopt;
  // `protocol` points into the message and must not be used after this move.
  std::vector<Json> updates = normalizeWsUpdates(std::move(message));
  // Ordinary values change their target elements alone.
  std::vector<const Json*> changed;
  for (size_t i = 0; i < updates.size(); ++i) {
    if (_updateMayWait(updates[i])) {
      // From here on in order, in a run that may wait.
      updates.erase(updates.begin(), updates.begin() + static_cast<std::ptrdiff_t>(i));
      return _deliverInTurn(std::move(updates));
    }
    // Read before the update is moved into its shared pointer below, which leaves nothing to read
    // it from.
    std::string linkId = updateLinkId(updates[i]);
    if (linkId.empty()) continue;
    _deliverNow(linkId, std::make_shared<const Json>(std::move(updates[i])), changed);
  }
  // One refresh serves the whole message, however many updates it held.
  _runner._refreshUiAfterValues(changed);
  return std::nullopt;
}

Task<void> LinkIdFeedback::applyWsUpdates(Json message) {
  std::optional<Task<void>> rest = applyWsUpdatesNow(std::move(message));
  if (rest) co_await std::move(*rest);
}

Task<void> LinkIdFeedback::_deliverInTurn(std::vector<Json> updates) {
  for (Json& update : updates) {
    std::string linkId = updateLinkId(update);
    if (linkId.empty()) continue;
    auto delivery = deliver(std::move(linkId), std::make_shared<const Json>(std::move(update)));
    // Each delivery ends before the next begins, so the updates take effect in message order even
    // if one of them waits.
    co_await std::move(delivery);
  }
  _runner._refreshUi();
}

// ---------------------------------------------------------------- one update

bool LinkIdFeedback::_deliverBeforeElements(const std::string& linkId, const std::shared_ptr<const Json>& kept,
                                            bool cache, bool elementsOnly) {
  const Json& update = *kept;
  // Stored before a page change can start, so a replay that begins during that change already
  // finds this value.
  if (cache) _store(linkId, kept);
  if (linkId == kBrightnessLinkId) {
    const Json* value = updateValue(update);
    // The hook gets 0 to 100: "130" arrives as 100, and a text that is no whole number does not
    // call it.
    if (auto percent = text::parseWholeNumber(doc::trimmedText(value)); percent && _brightnessHook)
      _brightnessHook(static_cast<int>(std::clamp<long long>(*percent, 0, 100)));
  }
  // A replay stops here, so a kept "1" does not open its page again. The brightness above is still
  // passed on.
  if (elementsOnly) return true;
  _applyPageLinkIdFeedback(linkId, update);
  return !_updateTargetsPagesOnly(linkId, update);
}

// Makes one entry for each key outside the envelope: an update of "LinkID" and "Value" gives a
// single entry, and one with envelope keys alone gives none. The "_from_ws" mark keeps
// applyValueProperty from sending the value out again.
std::vector<Json> LinkIdFeedback::_entriesFor(const Json& update, const std::string& targetId) {
  std::vector<Json> entries;
  entries.reserve(update.size());
  for (const auto& [key, value] : update.items()) {
    if (_isEnvelopeKey(key)) continue;
    entries.push_back(Json{{"type", "PROPERTY"},
                           {"property", key == "value" ? std::string("Value") : key},
                           {"value", entryValueText(value)},
                           {"target", targetId},
                           {"_from_ws", true}});
  }
  return entries;
}

// The way without waits, for updates that _updateMayWait has turned down. The targets are added to
// `changed`, and the caller redraws them once all updates are applied.
void LinkIdFeedback::_deliverNow(const std::string& linkId, std::shared_ptr<const Json> kept,
                                 std::vector<const Json*>& changed) {
  if (!_deliverBeforeElements(linkId, kept, true, false)) return;
  for (Json* target : _targetsForLinkId(linkId)) {
    std::vector<Json> entries = _entriesFor(*kept, ElementLinks::id(*target));
    if (entries.empty()) continue;
    _runner._applyValueAtOnce(entries, *target);
    changed.push_back(target);
  }
}

// The LinkID and the shared pointer are held by value across the waits, so the update stays alive
// even if a newer one takes its place in the cache meanwhile.
Task<void> LinkIdFeedback::deliver(std::string linkId, std::shared_ptr<const Json> kept, bool cache,
                                   bool elementsOnly) {
  if (!_deliverBeforeElements(linkId, kept, cache, elementsOnly)) co_return;
  for (Json* target : _targetsForLinkId(linkId)) {
    std::vector<Json> entries = _entriesFor(*kept, ElementLinks::id(*target));
    if (entries.empty()) continue;
    // Values almost never name a page verb or a delay: such entries apply at
    // once, without a run of their own.
    if (std::none_of(entries.begin(), entries.end(), &ActionRunner::_entryMayWait)) {
      _runner._applyAtOnce(entries, *target, true);
      continue;
    }
    auto run = _runner._processQueue(ActionRunner::Queue(std::make_move_iterator(entries.begin()),
                                                         std::make_move_iterator(entries.end())),
                                     target, true);
    co_await std::move(run);
  }
}

size_t LinkIdFeedback::approximateBytes(const Json& value) {
  // A node's own share (type, pointers, allocation) plus what it holds.
  constexpr size_t node = 32;
  switch (value.type()) {
    case Json::value_t::string: return node + value.get_ref<const std::string&>().size();
    case Json::value_t::object: {
      size_t bytes = node;
      // A member costs a node for its key and one for its value. An update with "LinkID" "12" and
      // "Value" "1" comes to 32 + (32 + 6 + 34) + (32 + 5 + 33) = 174 bytes.
      for (const auto& [key, member] : value.items()) bytes += node + key.size() + approximateBytes(member);
      return bytes;
    }
    case Json::value_t::array: {
      size_t bytes = node;
      for (const Json& member : value) bytes += approximateBytes(member);
      return bytes;
    }
    default: return node;
  }
}

bool LinkIdFeedback::_usedByProject(const std::string& linkId) {
  // The walk over all pages is done on the first call, and later calls only look into the set.
  if (!_usedLinkIds) {
    _usedLinkIds.emplace();
    // The brightness is replayed to its hook even without an element.
    _usedLinkIds->insert(kBrightnessLinkId);
    if (Json* pages = doc::member(_runner._project, "pages"); pages && pages->is_array())
      for (Json& page : *pages) {
        if (!page.is_object()) continue;
        DocumentElementIndex::walkElements(page, [&](Json& element) {
          if (ElementLinks::acceptsLinkIdInbound(element)) _usedLinkIds->insert(ElementLinks::linkId(element));
        });
      }
  }
  return _usedLinkIds->contains(linkId);
}

void LinkIdFeedback::_store(const std::string& linkId, std::shared_ptr<const Json> update) {
  const size_t bytes = sizeof(KeptValue) + linkId.size() + approximateBytes(*update);
  if (bytes > _cacheByteLimit) {
    // Not kept at all; an older value of the LinkID would be out of date.
    _forget(linkId);
    _logCacheOverflow("a value larger than the bound of kept values is not kept (link_id_cache_bytes)");
    return;
  }
  if (auto it = _cacheIndex.find(linkId); it != _cacheIndex.end()) {
    KeptValue& kept = *it->second.second;
    // The old size is taken off before it is overwritten: going from 200 to 260 bytes raises the
    // sum by 60. The entry keeps its place and order number, so its age counts from the first
    // storing and not from the latest value.
    _cacheBytes = _cacheBytes - kept.bytes + bytes;
    kept.bytes = bytes;
    kept.update = std::move(update);
  } else {
    Kept& list = _usedByProject(linkId) ? _keptUsed : _keptUnused;
    list.push_back(KeptValue{linkId, std::move(update), bytes, _nextOrder++});
    // The index remembers the list and the position, so _forget needs no search. That relies on
    // positions staying valid while other entries are added or erased.
    _cacheIndex.emplace(linkId, std::make_pair(&list, std::prev(list.end())));
    _cacheBytes += bytes;
  }
  _trimCache();
}

void LinkIdFeedback::_trimCache() {
  // Both bounds must hold. Values that no element shows go first, even when they are newer than
  // every value in use, so one that was just stored can be dropped right away. Only when none of
  // those are left do values in use go.
  while (_cacheIndex.size() > _cacheLimit || _cacheBytes > _cacheByteLimit) {
    const bool unused = !_keptUnused.empty();
    _logCacheOverflow(unused ? "the oldest kept values of LinkIDs that no element shows are dropped "
                               "(link_id_cache_limit, link_id_cache_bytes)"
                             : "the oldest kept values of LinkIDs in use are dropped "
                               "(link_id_cache_limit, link_id_cache_bytes)");
    _forget((unused ? _keptUnused : _keptUsed).front().linkId);
  }
}

void LinkIdFeedback::_forget(const std::string& linkId) {
  auto it = _cacheIndex.find(linkId);
  if (it == _cacheIndex.end()) return;
  auto [list, entry] = it->second;
  _cacheBytes -= entry->bytes;
  // `linkId` may be the text inside this very entry, as when _trimCache calls, so it must not be
  // read after this line. The index entry is therefore erased by its iterator and not by key.
  list->erase(entry);
  _cacheIndex.erase(it);
}

void LinkIdFeedback::_logCacheOverflow(const std::string& what) {
  // Each text is logged the first time only, so a cache that stays full does not fill the log.
  if (_overflowsLogged.insert(what).second) log::line("[WS] " + what);
}

// The pointer holds only until the LinkID gets a new value or is dropped; null means that nothing
// is kept.
const Json* LinkIdFeedback::cached(const std::string& linkId) const {
  auto it = _cacheIndex.find(linkId);
  return it == _cacheIndex.end() ? nullptr : it->second.second->update.get();
}

void LinkIdFeedback::clearCache() {
  _cacheIndex.clear();
  _keptUsed.clear();
  _keptUnused.clear();
  _cacheBytes = 0;
}

Task<void> LinkIdFeedback::replayCached() {
  if (_cacheIndex.empty()) co_return;
  // A snapshot in the order of first storing: deliveries may wait, and new
  // values may arrive meanwhile.
  std::vector<const KeptValue*> order;
  order.reserve(_cacheIndex.size());
  for (const KeptValue& kept : _keptUsed) order.push_back(&kept);
  for (const KeptValue& kept : _keptUnused) order.push_back(&kept);
  // The two lists are each in order already, but the order across both comes only from the numbers
  // given at storing.
  std::sort(order.begin(), order.end(), [](const KeptValue* a, const KeptValue* b) { return a->order < b->order; });
  std::vector<std::pair<std::string, std::shared_ptr<const Json>>> snapshot;
  snapshot.reserve(order.size());
  // The snapshot shares ownership of the updates, so none of them vanishes if the cache changes
  // during a wait. The pointers in `order` are not used after this.
  for (const KeptValue* kept : order) snapshot.emplace_back(kept->linkId, kept->update);
  for (auto& [linkId, update] : snapshot) {
    // Not stored again, since that could put an old value over one that arrived during the replay,
    // and given to elements only, so no page is opened or hidden.
    auto delivery = deliver(linkId, std::move(update), false, true);
    co_await std::move(delivery);
  }
  _runner._refreshUi();
}

// ---------------------------------------------------------------- pages bound to a LinkID

void LinkIdFeedback::_applyPageLinkIdFeedback(const std::string& linkId, const Json& update) {
  std::string value = doc::trimmedText(updateValue(update));
  // Other values, an empty one included, do not touch pages.
  if (value != "1" && value != "0") return;
  // A copy: a page change started here may run up to its first wait at once.
  std::vector<Json*> pages = _runner._index.pagesWithLinkId(linkId);
  for (Json* page : pages) {
    auto id = PageRefs::canonicalId(*page);
    if (!id) continue;
    bool subpage = PageRefs::isSubpage(*page);
    // "1" opens either kind of page. "0" hides a sub-page and leaves an ordinary page as it is.
    if (value == "1") {
      if (subpage)
        _runner._startShowSubpage(*id);
      else
        _runner._startLoadPage(*id, true);
    } else if (subpage) {
      _runner._hideSubpage(*id);
    }
  }
}

bool LinkIdFeedback::_updateTargetsPagesOnly(const std::string& linkId, const Json& update) {
  if (_runner._index.pagesWithLinkId(linkId).empty()) return false;
  // An update without a value may still carry other properties, so it goes on to the elements.
  if (!updateValue(update)) return false;
  return !_visiblePagesHaveInboundElement(linkId, _runner.visiblePageIdsForLinkId());
}

bool LinkIdFeedback::_visiblePagesHaveInboundElement(const std::string& linkId,
                                                     const std::vector<std::string>& visible) {
  // The lookups go by LinkID, and an element takes values only with "LinkID" feedback as well, so
  // each find is tested for both.
  auto bound = [&](const Json& element) {
    return ElementLinks::acceptsLinkIdInbound(element) && ElementLinks::linkId(element) == linkId;
  };
  for (Json* element : _runner._registry.liveElementsWithLinkId(linkId, visible))
    if (bound(*element)) return true;
  for (const auto& pageId : visible)
    if (const Json* page = PageRefs::findPage(_runner._project, pageId))
      for (Json* element : _runner._index.elementsWithLinkId(*page, linkId))
        if (bound(*element)) return true;
  return false;
}

// ---------------------------------------------------------------- elements bound to a LinkID

std::vector<Json*> LinkIdFeedback::_targetsForLinkId(const std::string& linkId) {
  if (linkId.empty()) return {};
  const auto visible = _runner.visiblePageIdsForLinkId();
  std::vector<Json*> targets;
  // Owner page "::" element id of the targets so far; the set only once a
  // second target comes (most LinkIDs bind one element).
  std::string firstKey;
  std::unordered_set<std::string> added;
  auto addTarget = [&](Json* element) {
    if (!ElementLinks::feedbackIs(*element, "LinkID") || ElementLinks::linkId(*element) != linkId) return;
    const std::string owner = ActionRunner::ownerPageId(*element);
    // An element on a page that is not visible is passed over, while one without a known owner
    // page is accepted.
    if (!owner.empty() && std::find(visible.begin(), visible.end(), owner) == visible.end()) return;
    const std::string id = ElementLinks::id(*element);
    if (id.empty()) return;
    // The page is part of the key, so elements with the same id on two pages both count: "5::12"
    // and "6::12" are different targets.
    std::string key = owner + "::" + id;
    if (targets.empty()) {
      firstKey = std::move(key);
    } else {
      // The first key is added late, when a second element turns up, so that a repeat of the first
      // target is recognized too.
      if (added.empty()) added.insert(firstKey);
      if (!added.insert(std::move(key)).second) return;
    }
    targets.push_back(element);
    // One line per value: made in a reused buffer.
    _logLine.assign("[WS] Applying update LinkID=");
    appendOutside(_logLine, linkId, 120);
    _logLine.append(" element=");
    appendOutside(_logLine, id, 120);
    _logLine.append(" page=");
    appendOutside(_logLine, owner, 120);
    log::line(_logLine);
  };

  // What is on screen, sub-pages inside scrolling elements included.
  for (Json* element : _runner._registry.liveElementsWithLinkId(linkId, visible)) addTarget(element);
  // Drawn elements settle the matter; the page documents are searched only when none was found.
  if (!targets.empty()) return targets;

  // A visible page whose elements have not been drawn yet.
  for (const auto& pageId : visible) {
    const Json* page = PageRefs::findPage(_runner._project, pageId);
    if (!page) continue;
    std::vector<Json*> bound = _runner._index.elementsWithLinkId(*page, linkId);
    for (Json* element : bound) {
      // Set before addTarget, which asks for the owner page of the element.
      doc::set(*element, "_owner_page_id", pageId);
      addTarget(element);
    }
  }
  return targets;
}

// ---------------------------------------------------------------- LinkIDs a page needs

std::vector<std::string> LinkIdFeedback::collectLinkIdsForPage(const std::string& pageId) {
  std::vector<std::string> linkIds;
  // This id stands for the whole project, so the LinkIDs of all pages are gathered. In both cases
  // the elements now live on visible pages are added below, without repeats.
  if (pageId == "project_start") {
    std::vector<std::string> visited;
    if (Json* pages = doc::member(_runner._project, "pages"); pages && pages->is_array())
      for (Json& page : *pages)
        if (page.is_object()) _collectFromPage(page, linkIds, visited);
  } else if (Json* page = PageRefs::findPage(_runner._project, pageId)) {
    std::vector<std::string> visited;
    _collectFromPage(*page, linkIds, visited);
  }
  for (Json* element : _runner._registry.liveElementsOnPages(_runner.visiblePageIdsForLinkId()))
    if (ElementLinks::acceptsLinkIdInbound(*element)) addOnce(linkIds, ElementLinks::linkId(*element));
  return linkIds;
}

void LinkIdFeedback::_collectFromPage(Json& page, std::vector<std::string>& out, std::vector<std::string>& visited) {
  addOnce(out, doc::trimmedText(doc::member(page, "link_id")));
  // Calls _collectFromScrollingElement, which comes back here for the sub-page shown inside, so
  // nested sub-pages are followed to any depth.
  DocumentElementIndex::walkElements(page, [&](Json& element) {
    if (ElementLinks::acceptsLinkIdInbound(element)) addOnce(out, ElementLinks::linkId(element));
    _collectFromScrollingElement(element, out, visited);
  });
}

void LinkIdFeedback::_collectFromScrollingElement(const Json& element, std::vector<std::string>& out,
                                                  std::vector<std::string>& visited) {
  if (!ElementLinks::isScrolling(element)) return;
  std::string reference = doc::trimmedText(doc::member(doc::member(element, "attributes"), "SubPage Show"));
  if (reference.empty()) return;
  Json* subpage = PageRefs::findSubpageForScrolling(_runner._project, reference);
  auto id = subpage ? PageRefs::canonicalId(*subpage) : std::nullopt;
  // Each sub-page is walked once, which also ends a cycle of sub-pages.
  if (!id || std::find(visited.begin(), visited.end(), *id) != visited.end()) return;
  // Marked before its walk, so a sub-page that leads back to itself is not entered again. If A
  // shows B and B shows A, a start at A marks B, then A, and stops when B comes up once more; A is
  // walked twice, but addOnce keeps the list free of repeats.
  visited.push_back(*id);
  _collectFromPage(*subpage, out, visited);
}

}  // namespace qen
