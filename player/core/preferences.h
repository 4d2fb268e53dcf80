#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// The persistent key-value store of the player: text values by key, kept as a
// JSON object in one file. Every change is written to a temporary file that
// then replaces the old one, so a crash never leaves a half-written store.
class Preferences {
 public:
  explicit Preferences(std::string filePath);

  // The store of this user: <XDG data home>/qen-r-player/preferences.json.
  static Preferences& instance();
  static std::string defaultFilePath();

  std::optional<std::string> getString(const std::string& key) const;
  // Both return false (and log) when the file could not be written; the value
  // is kept in memory either way.
  bool setString(const std::string& key, const std::string& value);
  bool remove(const std::string& key);

  const std::string& filePath() const { return _filePath; }

 private:
  void _load();
  bool _save();
  std::string _filePath;
  Json _values = Json::object();
};

}  // namespace qen
