/*
 * Saves the device's project selection as one JSON text under a fixed preferences key and reads it
 * back. Loading goes through parse(), which turns text it cannot use into "no selection" instead
 * of an error, whereas a failed save throws. The overloads without a Preferences argument use the
 * shared instance.
 */
#include "services/servers/device_project_store.h"

#include "core/error.h"
#include "core/json_nesting.h"
#include "core/preferences.h"

namespace qen {

namespace {

// The stored selection is one flat object: anything much larger or deeper is
// not ours.
constexpr std::size_t maxStoredBytes = 64 * 1024;

}  // namespace

std::optional<DeviceProjectSelection> DeviceProjectStore::load(Preferences& preferences) {
  auto text = preferences.getString(key);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<DeviceProjectSelection> DeviceProjectStore::parse(const std::string& text) {
  // Size and nesting are tested before the parser builds anything from the text. What save()
  // writes is one level deep, well within the 8 allowed.
  if (text.empty() || text.size() > maxStoredBytes || !jsonNestingWithin(text, 8)) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value, which the is_object()
  // test then turns away.
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  return DeviceProjectSelection::fromJson(json);
}

std::optional<DeviceProjectSelection> DeviceProjectStore::load() { return load(Preferences::instance()); }

void DeviceProjectStore::save(const DeviceProjectSelection& selection, Preferences& preferences) {
  // Invalid UTF-8 is written as replacement characters, because dump() would otherwise throw on
  // it.
  if (!preferences.setString(key, selection.toJson().dump(-1, ' ', false, Json::error_handler_t::replace)))
    throw FileSystemError("Cannot save the device's project selection", preferences.filePath());
}

void DeviceProjectStore::save(const DeviceProjectSelection& selection) { save(selection, Preferences::instance()); }

void DeviceProjectStore::clear(Preferences& preferences) { preferences.remove(key); }

void DeviceProjectStore::clear() { clear(Preferences::instance()); }

}  // namespace qen
