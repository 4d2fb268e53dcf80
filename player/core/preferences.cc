#include "core/preferences.h"

#include <gio/gio.h>
#include <glib.h>

#include "core/glib_ptr.h"
#include "core/log.h"

namespace qen {

Preferences::Preferences(std::string filePath) : _filePath(std::move(filePath)) { _load(); }

std::string Preferences::defaultFilePath() {
  GCharPtr path(g_build_filename(g_get_user_data_dir(), "qen-r-player", "preferences.json", nullptr));
  return path.get();
}

Preferences& Preferences::instance() {
  static Preferences store(defaultFilePath());
  return store;
}

void Preferences::_load() {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(_filePath.c_str(), &contents, &length, nullptr)) return;  // no store yet
  GCharPtr owned(contents);
  try {
    auto parsed = Json::parse(contents, contents + length);
    if (parsed.is_object()) {
      for (auto& [key, value] : parsed.items())
        if (value.is_string()) _values[key] = value;
    }
  } catch (const std::exception& e) {
    log::error("[qen-r] preferences unreadable, starting empty: ", e);
  }
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  auto it = _values.find(key);
  if (it == _values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Preferences::setString(const std::string& key, const std::string& value) {
  _values[key] = value;
  return _save();
}

bool Preferences::remove(const std::string& key) {
  if (!_values.contains(key)) return true;
  _values.erase(key);
  return _save();
}

bool Preferences::_save() {
  GCharPtr folder(g_path_get_dirname(_filePath.c_str()));
  g_mkdir_with_parents(folder.get(), 0700);
  std::string data = _values.dump(2);
  GError* error = nullptr;
  // g_file_set_contents writes a temporary file, syncs it and renames it over
  // the old one.
  if (!g_file_set_contents_full(_filePath.c_str(), data.data(), static_cast<gssize>(data.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    log::line(std::string("[qen-r] preferences not saved: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace qen
