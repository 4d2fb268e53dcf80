#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qen {

// The texts of the player's own screens, by key, in the language of the
// process locale. Loaded once at start-up from "assets/i18n/strings.json":
// an object of language codes, each an object of key -> text. A key missing
// in the chosen language falls back to English, a key missing there shows
// itself. Main thread only.
class I18n {
 public:
  // Named placeholder values, replaced in this order ("{ip}" -> value).
  using Args = std::vector<std::pair<std::string, std::string>>;

  // Reads the asset and chooses the language from the environment. Throws
  // when the asset is missing, too large or not of the shape above: the
  // player does not start without its texts.
  static void init();
  // The same from a text, for a given language code (tests, tools).
  static void initFromText(const std::string& json, const std::string& languageCode);

  static std::string tr(const std::string& key, const Args& args = {});

  // The chosen language ("en" when the locale's language has no texts).
  static const std::string& language();
  static bool hasLanguage(const std::string& code);

  // The language code of the process locale: the first set of LANGUAGE (its
  // first entry), LC_ALL, LC_MESSAGES and LANG; "" for none, "C" or "POSIX".
  static std::string languageFromEnvironment();
  // "ru_RU.UTF-8" -> "ru", "pt-BR" -> "pt", "iw_IL" -> "he"; "" for "C", "POSIX" or "".
  static std::string languageFromLocaleName(const std::string& locale);

  // Largest strings.json accepted.
  static constexpr size_t maxAssetBytes = 1 << 20;

 private:
  static void _load(const std::string& json);
  static std::map<std::string, std::map<std::string, std::string>>& _strings();
  static std::string& _language();
};

}  // namespace qen
