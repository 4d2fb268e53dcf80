#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// The persistent key-value store of the player: text values by key, kept as a
// JSON object in one file. Every change is written to a temporary file that
// then replaces the old one, so a crash never leaves a half-written store.
// What is held in memory follows the file: a change that cannot be written
// changes nothing.
class Preferences {
 public:
  explicit Preferences(std::string filePath);

  // The store of this user: <XDG data home>/qen-r-player/preferences.json.
  static Preferences& instance();
  static std::string defaultFilePath();

  std::optional<std::string> getString(const std::string& key) const;
  // Both return false (and log) when the change could not be stored: the file
  // could not be written, or the value is no UTF-8 text. What was stored
  // before then stays, in the file and in memory.
  bool setString(const std::string& key, const std::string& value);
  bool remove(const std::string& key);

  // A file path, whatever its bytes (see textOfPath).
  std::optional<std::string> getPath(const std::string& key) const;
  bool setPath(const std::string& key, const std::string& path);

  // A path as the store keeps it: a path that is UTF-8 text as it is (so
  // stores written before keep working); any other as a "file://" URI whose
  // bytes are percent-escaped, made absolute first. None for a path that
  // cannot be one (a NUL byte, or empty).
  static std::optional<std::string> textOfPath(const std::string& path);
  // The path that `text` stands for: a "file://" URI decoded, any other text
  // as it is. None for a URI that does not decode.
  static std::optional<std::string> pathOfText(const std::string& text);

  const std::string& filePath() const { return _filePath; }

 private:
  void _load();
  bool _save(const Json& values);
  std::string _filePath;
  Json _values = Json::object();
};

}  // namespace qen
