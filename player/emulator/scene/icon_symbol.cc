/*
 * Turns a style's "icon" value into an image path or glyph text, and gathers the colour, family
 * and size to draw the glyph with. An existing file wins over a glyph, so the text is parsed as a
 * code only after the path lookup fails. Parsing tries the escaped forms before bare hex digits
 * and falls back to the text itself.
 */
#include "emulator/scene/icon_symbol.h"

#include <cctype>
#include <utility>

#include "core/text.h"
#include "emulator/scene/font_family_resolver.h"
#include "emulator/scene/state_helpers.h"
#include "emulator/scene/text_painter.h"
#include "emulator/scene/texture_layout.h"

namespace qen {

namespace {

bool allHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool allDecimal(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "&#x...;" or "&#...;" (the "x" in either case, the ";" optional): the digits
// and whether they are hexadecimal; none when the text is no such reference.
std::optional<std::pair<std::string_view, bool>> characterReference(std::string_view s) {
  // "&#xE88A;" gives "E88A" and true, "&#59530;" gives "59530" and false; both name the same
  // character. "&#x;" has no digits left and gives none.
  if (!text::startsWith(s, "&#")) return std::nullopt;
  s.remove_prefix(2);
  if (text::endsWith(s, ";")) s.remove_suffix(1);
  bool hex = !s.empty() && (s.front() == 'x' || s.front() == 'X');
  if (hex) s.remove_prefix(1);
  if (s.empty() || !(hex ? allHex(s) : allDecimal(s))) return std::nullopt;
  return std::make_pair(s, hex);
}

// Two to six hex digits, optionally after "0x" in either case.
std::optional<std::string_view> bareHexCode(std::string_view s) {
  // Short numbers count as codes too: "24" is read as U+0024 and drawn as "$", while a single "7"
  // is too short and stays text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() < 2 || s.size() > 6 || !allHex(s)) return std::nullopt;
  return s;
}

std::optional<unsigned long long> parseDecimal(std::string_view s) {
  auto v = text::parseWholeNumber(s);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<unsigned long long>(*v);
}

}  // namespace

std::optional<std::string> IconSymbol::rawValue(const Json& style) {
  std::string raw = doc::trimmedText(doc::member(style, "icon"));
  if (raw.empty()) return std::nullopt;
  return raw;
}

std::optional<std::string> IconSymbol::imagePath(const Json& style, const std::string& projectFolder) {
  auto raw = rawValue(style);
  if (!raw) return std::nullopt;
  // Whether or not the name has an image extension, only an existing file counts.
  Json value = *raw;
  return TextureLayout::resolvePath(&value, projectFolder);
}

std::optional<std::string> IconSymbol::glyph(const Json& style, const std::string& projectFolder) {
  auto raw = rawValue(style);
  // The file check comes first, so a file whose name looks like a code is still an image.
  if (!raw || imagePath(style, projectFolder)) return std::nullopt;
  return parseGlyph(*raw);
}

std::optional<unsigned long long> IconSymbol::_codePoint(const std::string& text) {
  std::string_view s = text;
  // A well-formed reference settles the matter: if its number is 0 or does not read, no other form
  // is tried.
  if (auto ref = characterReference(s)) {
    auto v = ref->second ? text::parseHex(ref->first) : parseDecimal(ref->first);
    if (v && *v > 0) return v;
    return std::nullopt;
  }
  if (s.size() > 2 && text::startsWith(s, "\\u")) return text::parseHex(text::replaceAll(s.substr(2), ";", ""));
  if (s.size() > 2 && text::startsWith(s, "\\x")) return text::parseHex(s.substr(2));
  if (auto digits = bareHexCode(s)) return text::parseHex(*digits);
  return std::nullopt;
}

std::optional<std::string> IconSymbol::parseGlyph(const std::string& raw) {
  std::string trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  // A code that does not read, or names no character, is drawn as written.
  if (auto cp = _codePoint(trimmed))
    if (auto utf8 = text::utf8FromCodePoint(*cp)) return utf8;
  // "D800", for example, reads as a number but is a surrogate, so its four characters are drawn.
  return trimmed;
}

TextStyle IconSymbol::textStyle(const Json& style) {
  TextStyle result;
  result.colour = color(style);
  result.family = fontFamily(style).value_or("");
  result.size = fontSize(style);
  return result;
}

Colour IconSymbol::color(const Json& style) {
  // A colour that does not read counts as absent, and the next key is tried.
  if (auto c = doc::colour(doc::member(style, "icon-color"))) return *c;
  if (auto c = doc::colour(doc::member(style, "text-color"))) return *c;
  return Colour{};
}

std::optional<std::string> IconSymbol::fontFamily(const Json& style) {
  for (const char* key : {"icon-font-family", "icon-family", "font-family"}) {
    std::string name = doc::trimmedText(doc::member(style, key));
    // The first key with text decides, even if the resolver finds its name blank; the name is then
    // kept as written.
    if (!name.empty()) return FontFamilyResolver::resolve(name).value_or(name);
  }
  return std::nullopt;
}

double IconSymbol::fontSize(const Json& style) {
  // Zero is the fallback, so a missing size and one of 0 or less both move on to "font-size".
  double own = StateHelpers::parsePx(doc::member(style, "icon-font-size"), 0);
  if (own > 0) return own;
  if (!doc::trimmedText(doc::member(style, "font-size")).empty()) return StateHelpers::styleFontLogicalPx(style);
  return 24;
}

std::pair<double, double> IconSymbol::measureGlyph(const std::string& glyph, const TextStyle& style) {
  auto layout = TextPainter::createSingleLineLayout(glyph, style);
  return TextPainter::logicalSize(layout.get());
}

}  // namespace qen
