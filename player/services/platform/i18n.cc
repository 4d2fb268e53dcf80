/*
 * Turns text keys into display texts in one chosen language. Start-up reads the JSON asset, works
 * out a language code from the environment, fills a shared table of languages and then settles the
 * language, which must come after loading because it depends on which tables exist. Lookups
 * afterwards only read that shared state. Before loading, the table is empty and a lookup gives
 * back its key.
 */
#include "services/platform/i18n.h"

#include <glib.h>

#include <algorithm>

#include "core/app_paths.h"
#include "core/document.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/text.h"

namespace qen {

namespace {

// Outdated language codes still found in locales, as their current ones.
constexpr std::pair<const char*, const char*> kReplacedCodes[] = {
    {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"no", "nb"}, {"tl", "fil"},
};

// A value that is not a string is kept as its JSON text, so 5 becomes "5" and null becomes "null".
std::string textOf(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::map<std::string, std::map<std::string, std::string>>& I18n::_strings() {
  static std::map<std::string, std::map<std::string, std::string>> strings;
  return strings;
}

std::string& I18n::_language() {
  static std::string language = "en";
  return language;
}

const std::string& I18n::language() { return _language(); }

bool I18n::hasLanguage(const std::string& code) { return _strings().contains(code); }

void I18n::init() {
  const std::string path = app_paths::assetPath("assets/i18n/strings.json");
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    // Takes ownership so that the error is freed when the throw below leaves the function; its
    // message is copied into the exception first.
    GErrorPtr owned(error);
    throw FileSystemError(std::string("Cannot read the texts: ") + (error ? error->message : "unknown error"), path);
  }
  GCharPtr owned(contents);
  if (length > maxAssetBytes) throw FormatError("The texts file is larger than " + std::to_string(maxAssetBytes) + " bytes");
  initFromText(std::string(contents, length), languageFromEnvironment());
}

void I18n::initFromText(const std::string& json, const std::string& languageCode) {
  _load(json);
  _language() = hasLanguage(languageCode) ? languageCode : "en";
}

void I18n::_load(const std::string& json) {
  Json parsed;
  try {
    parsed = Json::parse(json);
  } catch (const std::exception& e) {
    throw FormatError(std::string("The texts file is not valid JSON: ") + e.what());
  }
  if (!parsed.is_object()) throw TypeError("The texts file must hold an object of languages");
  // Filled aside and moved in only at the end: a throw halfway leaves the earlier texts and
  // language as they were.
  std::map<std::string, std::map<std::string, std::string>> strings;
  for (const auto& [code, entries] : parsed.items()) {
    if (!entries.is_object()) throw TypeError("The texts of language '" + code + "' must be an object");
    auto& table = strings[code];
    for (const auto& [key, value] : entries.items()) table[key] = textOf(value);
  }
  _strings() = std::move(strings);
}

std::string I18n::tr(const std::string& key, const Args& args) {
  const auto& strings = _strings();
  std::string text = key;
  auto lookUp = [&](const std::string& code) -> const std::string* {
    auto language = strings.find(code);
    if (language == strings.end()) return nullptr;
    auto entry = language->second.find(key);
    return entry == language->second.end() ? nullptr : &entry->second;
  };
  if (const std::string* found = lookUp(_language()))
    text = *found;
  else if (const std::string* english = lookUp("en"))
    text = *english;
  // Each pass works on the result of the one before, so a value that itself contains a later
  // placeholder, such as "{name}", has that replaced too.
  for (const auto& [name, value] : args) text = text::replaceAll(text, "{" + name + "}", value);
  return text;
}

std::string I18n::languageFromLocaleName(const std::string& locale) {
  std::string name = text::trim(locale);
  // Without a separator this is npos and substr keeps the whole name. "no_NO.UTF-8" is cut to
  // "no", which the table turns into "nb".
  size_t end = name.find_first_of("_-.@");
  std::string code = text::toLower(name.substr(0, end));
  if (code.empty() || code == "c" || code == "posix") return "";
  for (const auto& [old, current] : kReplacedCodes)
    if (code == old) return current;
  return code;
}

std::string I18n::languageFromEnvironment() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = g_getenv(variable);
    if (!value || !*value) continue;
    std::string first(value);
    if (std::string_view(variable) == "LANGUAGE") first = first.substr(0, first.find(':'));
    // A LANGUAGE such as ":de" has an empty first entry, so the next variable is asked.
    if (first.empty()) continue;
    // The first variable with a value decides, even when it yields "": LC_ALL=C hides LANG=de_DE,
    // and initFromText then settles on English.
    return languageFromLocaleName(first);
  }
  return "";
}

}  // namespace qen
