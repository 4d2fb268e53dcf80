#pragma once

#include <optional>
#include <string>

#include "services/servers/device_project_selection.h"

namespace qen {

class Preferences;

// Keeps the device's project selection as JSON text in the preferences.
class DeviceProjectStore {
 public:
  static constexpr const char* key = "device_project_selection_json";

  // None when nothing readable is stored.
  static std::optional<DeviceProjectSelection> load(Preferences& preferences);
  // The selection that stored text holds; none when it holds none.
  static std::optional<DeviceProjectSelection> parse(const std::string& text);
  static std::optional<DeviceProjectSelection> load();
  // Throws FileSystemError when the preferences could not be written.
  static void save(const DeviceProjectSelection& selection, Preferences& preferences);
  static void save(const DeviceProjectSelection& selection);
  static void clear(Preferences& preferences);
  static void clear();
};

}  // namespace qen
