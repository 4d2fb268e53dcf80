/*
 * Keeps one process-wide table from the key of a family name to its registered family, and answers
 * lookups from it. Writing and reading both go through key(), which builds on trimmed(), so
 * spellings that differ in outer white space or letter case share one entry. A name without an
 * entry comes back trimmed but otherwise as written.
 */
#include "emulator/scene/font_family_resolver.h"

#include <glib.h>

#include <map>
#include <string>

#include "core/text.h"

namespace qen {

namespace {

// Every known spelling (as its key) -> the family registered for it.
std::map<std::string, std::string>& aliases() {
  static std::map<std::string, std::string> table;
  return table;
}

// White space as family names may carry it, Unicode spaces and the BOM included.
bool isWhite(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

}  // namespace

std::string FontFamilyResolver::trimmed(std::string_view name) {
  // Stepping by whole code points needs valid UTF-8; other bytes get the plain trim.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return text::trim(name);
  const char* begin = name.data();
  const char* end = name.data() + name.size();
  while (begin < end && isWhite(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !isWhite(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::string FontFamilyResolver::key(std::string_view name) {
  std::string t = trimmed(name);
  if (!g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return text::toLower(t);
  std::string out;
  char buf[6];
  for (const char* p = t.data(); p < t.data() + t.size(); p = g_utf8_next_char(p)) {
    // One code point at a time, with no locale involved; g_unichar_to_utf8 writes at most six
    // bytes.
    int n = g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(p)), buf);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> FontFamilyResolver::resolve(std::string_view name) {
  std::string t = trimmed(name);
  if (t.empty()) return std::nullopt;
  const auto& table = aliases();
  auto it = table.find(key(t));
  // A single lookup: the family found is returned as it is, even if it is itself a spelling in the
  // table.
  return it != table.end() ? it->second : t;
}

void FontFamilyResolver::setAlias(std::string_view spelling, const std::string& family) {
  std::string k = key(spelling);
  if (k.empty()) return;
  // A later call for the same key replaces the family.
  aliases()[k] = family;
}

void FontFamilyResolver::keepOnly(const std::function<bool(const std::string& family)>& keep) {
  std::erase_if(aliases(), [&](const auto& entry) { return !keep(entry.second); });
}

}  // namespace qen
