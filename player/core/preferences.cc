/*
 * Keeps string settings in a JSON object in memory and writes the whole object to a file on each
 * change. The constructor loads the file once; after that the getters answer from memory and do
 * not look at the file again. Paths are stored as strings too, but pass through textOfPath() on
 * the way in and pathOfText() on the way out, because a file name may hold bytes that JSON text
 * cannot. Setters report failure by returning false and logging the reason.
 */
#include "core/preferences.h"

#include <gio/gio.h>
#include <glib.h>

#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace qen {

namespace {

constexpr std::string_view fileUriPrefix = "file://";

bool isUtf8(const std::string& text) { return g_utf8_validate_len(text.data(), text.size(), nullptr); }

}  // namespace

Preferences::Preferences(std::string filePath) : _filePath(std::move(filePath)) { _load(); }

std::string Preferences::defaultFilePath() {
  GCharPtr path(g_build_filename(g_get_user_data_dir(), "qen-r-player", "preferences.json", nullptr));
  return path.get();
}

Preferences& Preferences::instance() {
  // Built by the first call, which also reads the file; later calls share the same store.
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
      // Members that are not strings are left out of memory, so the next successful save drops
      // them from the file as well.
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
  if (!isUtf8(key) || !isUtf8(value)) {
    log::line("[qen-r] preferences not saved: the value of " + log::outside(key) + " is not UTF-8 text");
    return false;
  }
  // The change is made on a copy that replaces _values only once it is saved, so a failed write
  // leaves the old value in memory.
  Json next = _values;
  next[key] = value;
  if (!_save(next)) return false;
  _values = std::move(next);
  return true;
}

bool Preferences::remove(const std::string& key) {
  // An absent key counts as removed, without writing the file.
  if (!_values.contains(key)) return true;
  Json next = _values;
  next.erase(key);
  if (!_save(next)) return false;
  _values = std::move(next);
  return true;
}

// No result means either that there is no entry or that its file URI cannot be turned back into a
// path.
std::optional<std::string> Preferences::getPath(const std::string& key) const {
  auto stored = getString(key);
  if (!stored) return std::nullopt;
  return pathOfText(*stored);
}

bool Preferences::setPath(const std::string& key, const std::string& path) {
  auto stored = textOfPath(path);
  if (!stored) {
    log::line("[qen-r] preferences not saved: " + log::outside(path) + " cannot be stored as a path");
    return false;
  }
  return setString(key, *stored);
}

std::optional<std::string> Preferences::textOfPath(const std::string& path) {
  // The C calls below would stop at a NUL byte and store a shortened path.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // A text that reads as a URI is escaped too, so that it reads back as itself.
  if (isUtf8(path) && !text::startsWith(path, fileUriPrefix)) return path;
  std::string absolute = paths::isAbsolute(path) ? path : paths::join(takeString(g_get_current_dir()), path);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  return takeString(uri);
}

std::optional<std::string> Preferences::pathOfText(const std::string& text) {
  // Must stay the same prefix test as in textOfPath(): text without the prefix was stored as the
  // path itself.
  if (!text::startsWith(text, fileUriPrefix)) return text;
  GError* error = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), nullptr, &error);
  if (!path) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  return takeString(path);
}

bool Preferences::_save(const Json& values) {
  std::string data;
  try {
    data = values.dump(2);
  } catch (const std::exception&) {
    // Only text that is not UTF-8 fails here, and setString refuses it.
    log::line("[qen-r] preferences not saved: a value is not UTF-8 text");
    return false;
  }
  // Folders created here get mode 0700 and the file 0600, so other users cannot read them. The
  // result of creating the folder is not checked; if it is missing, the write below fails and logs
  // that.
  GCharPtr folder(g_path_get_dirname(_filePath.c_str()));
  g_mkdir_with_parents(folder.get(), 0700);
  GError* error = nullptr;
  // g_file_set_contents writes a temporary file, syncs it and renames it over
  // the old one.
  if (!g_file_set_contents_full(_filePath.c_str(), data.data(), static_cast<gssize>(data.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    log::line("[qen-r] preferences not saved: " + log::outside(error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace qen
