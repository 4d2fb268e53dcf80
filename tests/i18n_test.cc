/*
 * Checks the table of interface texts and the I18n functions that read it. The asset tests parse
 * the JSON directly and hold it against a fixed key list and against the keys and text found by
 * scanning the sources under player and launcher. The other tests load a table with initFromText
 * or init and then ask for the language or a text. The loaded table and language are state that
 * outlasts a test, so each test that asks for a text loads its own table first. Environment
 * variables are shared by the whole process too, and EnvVar puts them back when its scope ends.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/document.h"
#include "services/platform/i18n.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::readFile;

namespace {

// Every key the player's screens and dialogs ask for.
const char* const kPlayerKeys[] = {
    "player.window_title", "msg.load_error", "msg.load_failed", "msg.new_project_downloaded", "btn.ok", "btn.cancel",
    "player.loading.title", "player.loading.reading", "player.loading.unpack", "player.loading.fonts",
    "player.loading.preparing", "player.headline", "player.splash.tap_hint", "player.hint", "player.btn_projects",
    "player.btn_open", "action.about", "player.about.body", "player.btn_close", "player.btn_exit_kiosk",
    "player.device_ip", "kiosk.exit.title", "kiosk.exit.body", "kiosk.exit.confirm", "player.projects.title",
    "player.projects.local_title", "player.projects.local_empty", "player.projects.local_missing",
    "player.projects.local_delete_failed", "player.projects.delete_local", "player.projects.servers_title",
    "player.projects.servers_empty", "player.projects.connect_server", "player.projects.remove_server",
    "player.projects.server_not_found", "player.projects.apply_device", "player.projects.device_selected",
    "player.projects.downloading", "player.server_connect.title", "player.server_connect.ip",
    "player.server_connect.login", "player.server_connect.password", "player.server_connect.projects_title",
    "player.server_connect.projects_empty", "player.server_status.disconnected", "player.server_status.connecting",
    "player.server_status.connected", "player.server_status.error",
    // texts of the start screen and the file choice that are not in a dialog's own list
    "player.ftp_running", "player.ftp_not_running", "player.emulator_warning", "pick.unsupported",
    "player.network.no_lan", "player.network.emulator", "pick.title", "pick.filter_name", "msg.load_timeout",
    "msg.load_internal_error", "player.server_connect.save_failed"};

// Keys whose texts must name their placeholders.
const std::pair<const char*, std::vector<const char*>> kPlaceholders[] = {
    {"msg.load_failed", {"error"}},
    {"player.device_ip", {"ip"}},
    {"player.projects.device_selected", {"name"}},
    {"player.projects.downloading", {"name", "host"}},
    {"player.ftp_running", {"address"}},
};

std::string assetText() { return readFile(app_paths::assetPath("assets/i18n/strings.json")); }

// Sets a variable for one scope, or removes it when the value is null, and restores the earlier
// state at the end. An empty value is not the same as null: the variable is then set, but empty.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : _name(name) {
    // The old value is copied before the change, because the string g_getenv returns may become
    // invalid once the environment is modified.
    if (const char* old = g_getenv(name)) _old = old;
    if (value)
      g_setenv(name, value, TRUE);
    else
      g_unsetenv(name);
  }
  ~EnvVar() {
    if (_old)
      g_setenv(_name, _old->c_str(), TRUE);
    else
      g_unsetenv(_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* _name;
  // Stays empty when the variable was not set before, so that the destructor removes it again
  // instead of leaving it set to "".
  std::optional<std::string> _old;
};

}  // namespace

TEST(I18nAsset, EnglishAndRussianHaveEveryKeyWithItsPlaceholders) {
  auto strings = Json::parse(assetText());
  for (const char* language : {"en", "ru"}) {
    ASSERT_TRUE(strings.contains(language)) << language;
    const auto& table = strings[language];
    for (const char* key : kPlayerKeys) {
      // Ends the test at a missing key, so the lookup below only runs for keys that exist.
      ASSERT_TRUE(table.contains(key)) << language << " lacks " << key;
      EXPECT_FALSE(table[key].get<std::string>().empty()) << language << " " << key;
    }
    // These keys are all in kPlayerKeys as well, so the loop above has already proved them
    // present. A key added only to kPlaceholders would be looked up here without that check.
    for (const auto& [key, names] : kPlaceholders)
      for (const char* name : names)
        EXPECT_NE(table[key].get<std::string>().find(std::string("{") + name + "}"), std::string::npos)
            << language << " " << key << " lacks {" << name << "}";
  }
}

namespace {

// The player's sources (code and headers), with their relative paths.
std::vector<std::pair<std::string, std::string>> sourceFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* top : {"player", "launcher"}) {
    const std::filesystem::path root = std::filesystem::path(QEN_SOURCE_DIR) / top;
    // Throws when the directory does not exist, so a moved source tree fails the tests instead of
    // passing them with no files read.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cc" || ext == ".h"))
        files.emplace_back(std::filesystem::relative(entry.path(), QEN_SOURCE_DIR).string(), readFile(entry.path()));
    }
  }
  return files;
}

// Each line of `text` without a trailing "//" comment.
std::vector<std::string> codeLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first "//" of the line. Block comments are kept and count as code.
    if (auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
    // A line that is now empty is still added, so that index i stays line i + 1 of the file in the
    // failure message.
    lines.push_back(line);
  }
  return lines;
}

bool hasCyrillic(const std::string& text) {
  // The walk below trusts each lead byte for the length of its character, so it may only run on
  // valid UTF-8. Text that is not valid counts as having no Cyrillic.
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return false;
  // The range is the Unicode block Cyrillic; П, for example, is U+041F.
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p))
    if (gunichar c = g_utf8_get_char(p); c >= 0x0400 && c <= 0x04ff) return true;
  return false;
}

}  // namespace

// Texts of the interface come from the strings table alone, in both of its
// languages, so that a screen never mixes two: no Russian in the code, and
// every key that the code names is in both languages.
TEST(I18nAsset, NoInterfaceTextInTheCodeInAnotherLanguage) {
  for (const auto& [path, text] : sourceFiles()) {
    const auto lines = codeLines(text);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_FALSE(hasCyrillic(lines[i])) << path << ":" << i + 1 << ": " << lines[i];
  }
}

TEST(I18nAsset, EveryKeyTheCodeNamesIsInBothLanguages) {
  auto strings = Json::parse(assetText());
  // Matches a whole string literal that starts with one of the six prefixes, with any number of
  // further dotted parts: "player.projects.title" is found in full. A literal such as "player." is
  // passed over, because at least one character must follow the dot before the closing quote.
  const std::regex key(R"re("((?:player|msg|btn|pick|kiosk|action)\.[a-z0-9_]+(?:\.[a-z0-9_]+)*)")re");
  size_t named = 0;
  for (const auto& [path, text] : sourceFiles()) {
    for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) {
      // Group 1 is the key without its quotes.
      const std::string name = (*it)[1];
      ++named;
      for (const char* language : {"en", "ru"})
        EXPECT_TRUE(strings[language].contains(name)) << path << " names " << name << ", missing in " << language;
    }
  }
  // Without this, a pattern or path that finds nothing would pass, as the loop would have checked
  // nothing. Each occurrence counts, so a key named twice adds two.
  EXPECT_GT(named, 40u) << "the code's keys were found";
}

// The four variables as one process would see them; nullptr means unset.
struct LanguageCase {
  const char* languageVar;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* expected;  // chosen language with the real asset
};

class I18nLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(I18nLanguage, ChosenFromTheProcessLocale) {
  const auto& c = GetParam();
  // All four are set or removed in every case, so the locale of the machine that runs the test
  // cannot change the result.
  EnvVar a("LANGUAGE", c.languageVar), b("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages), l("LANG", c.lang);
  I18n::initFromText(assetText(), I18n::languageFromEnvironment());
  EXPECT_EQ(I18n::language(), c.expected);
}

// LC_ALL with ru wins over LANG with de, LC_MESSAGES with ru_UA wins over LANG with en_US, and the
// list ru:en yields its first entry. German, C.UTF-8 and no setting at all end in English, and so
// does POSIX in LC_ALL although LANG is Russian.
INSTANTIATE_TEST_SUITE_P(
    Cases, I18nLanguage,
    ::testing::Values(LanguageCase{nullptr, nullptr, nullptr, "de_DE.UTF-8", "en"},
                      LanguageCase{nullptr, nullptr, nullptr, "ru_RU.UTF-8", "ru"},
                      LanguageCase{nullptr, nullptr, nullptr, nullptr, "en"},
                      LanguageCase{nullptr, nullptr, nullptr, "C.UTF-8", "en"},
                      LanguageCase{nullptr, "ru_RU.UTF-8", nullptr, "de_DE.UTF-8", "ru"},
                      LanguageCase{nullptr, nullptr, "ru_UA", "en_US.UTF-8", "ru"},
                      LanguageCase{"ru:en", nullptr, nullptr, "de_DE.UTF-8", "ru"},
                      LanguageCase{"", "POSIX", nullptr, "ru_RU.UTF-8", "en"}));

TEST(I18n, LocaleNamesBecomeLanguageCodes) {
  EXPECT_EQ(I18n::languageFromLocaleName("ru_RU.UTF-8"), "ru");
  EXPECT_EQ(I18n::languageFromLocaleName("pt-BR"), "pt");
  EXPECT_EQ(I18n::languageFromLocaleName("sr_RS@latin"), "sr");
  // iw is the old code for Hebrew, which is now he.
  EXPECT_EQ(I18n::languageFromLocaleName("iw_IL"), "he");
  EXPECT_EQ(I18n::languageFromLocaleName("EN"), "en");
  // C and POSIX name no language, so the result is empty, as it is for an empty name.
  EXPECT_EQ(I18n::languageFromLocaleName("C"), "");
  EXPECT_EQ(I18n::languageFromLocaleName("POSIX"), "");
  EXPECT_EQ(I18n::languageFromLocaleName(""), "");
}

TEST(I18n, MissingKeysFallBackToEnglishThenToTheKey) {
  // btn.ok is left out of the Russian table, so asking for it while Russian is active has to go to
  // the English one.
  I18n::initFromText(R"({"en": {"btn.ok": "OK", "player.hint": "Hint"}, "ru": {"player.hint": "Подсказка"}})", "ru");
  EXPECT_EQ(I18n::language(), "ru");
  EXPECT_EQ(I18n::tr("player.hint"), "Подсказка");
  EXPECT_EQ(I18n::tr("btn.ok"), "OK");
  EXPECT_EQ(I18n::tr("no.such.key"), "no.such.key");
}

TEST(I18n, PlaceholdersAreReplacedByName) {
  I18n::initFromText(
      R"({"en": {"player.device_ip": "IP {ip}, again {ip}", "plain": "no placeholder", "two": "{a} and {b}", "n": 5}})",
      "en");
  EXPECT_EQ(I18n::tr("player.device_ip", {{"ip", "192.168.1.20"}}), "IP 192.168.1.20, again 192.168.1.20");
  EXPECT_EQ(I18n::tr("plain", {{"ip", "1"}}), "no placeholder");
  // A placeholder without an argument stays in the text as it is.
  EXPECT_EQ(I18n::tr("two", {{"a", "x"}}), "x and {b}");
  // A value is inserted unchanged, so a later argument may replace inside it.
  EXPECT_EQ(I18n::tr("two", {{"a", "{b}"}, {"b", "y"}}), "y and y");
  // The value is the number 5, not a string; it is returned as its JSON text.
  EXPECT_EQ(I18n::tr("n"), "5");
}

// Three ways to be wrong: no JSON at all, JSON that is not an object, and a language whose value
// is not a table of keys.
TEST(I18n, MalformedTextsAreRefused) {
  EXPECT_THROW(I18n::initFromText("not json", "en"), std::exception);
  EXPECT_THROW(I18n::initFromText("[1]", "en"), std::exception);
  EXPECT_THROW(I18n::initFromText(R"({"en": "x"})", "en"), std::exception);
}

TEST(I18n, InitReadsTheInstalledAsset) {
  EnvVar a("LANGUAGE", nullptr), b("LC_ALL", nullptr), m("LC_MESSAGES", nullptr), l("LANG", "ru_RU.UTF-8");
  I18n::init();
  EXPECT_EQ(I18n::language(), "ru");
  EXPECT_EQ(I18n::tr("btn.cancel"), "Отмена");
  // Replaces the Russian choice made above, which would otherwise stay in force for whatever runs
  // later in this process.
  I18n::initFromText(assetText(), "en");
}
