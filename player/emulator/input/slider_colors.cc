/*
 * Reads a slider's colour text by its first characters: "#" leads to the hex reader, "rgb" to the
 * list reader, and other texts give no colour. Both readers end in channels of 0..255 and an
 * opacity of 0..1. They differ in strictness: one bad hex digit rejects the text, while an
 * unreadable number in a list falls back to a default.
 */
#include "emulator/input/slider_colors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/text.h"

namespace qen {

namespace {

// Removes every "rgb(", "rgba(" and ")".
std::string stripRgbSyntax(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The fourth character tells "rgb(" from "rgba(", so the order of these two tests does not
    // matter.
    if (s.compare(i, 4, "rgb(") == 0) {
      i += 4;
    } else if (s.compare(i, 5, "rgba(") == 0) {
      i += 5;
    } else if (s[i] == ')') {
      i += 1;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Empty parts are kept, so "1,,3" has three parts. The parts are views into `s`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A channel: a whole number, wrapped into 0..255 (300 is 44, -1 is 255);
// unreadable counts as 0.
int channel(std::string_view part) {
  auto value = text::parseWholeNumber(text::trimView(part));
  if (!value) return 0;
  // The remainder takes the sign of the value: -1 leaves -1, which the next line lifts to 255.
  long long wrapped = *value % 256;
  return static_cast<int>(wrapped < 0 ? wrapped + 256 : wrapped);
}

}  // namespace

std::optional<Colour> SliderColors::parse(std::string_view raw) {
  std::string_view s = text::trimView(raw);
  if (s.empty() || s == "transparent") return std::nullopt;
  if (s.front() == '#') return _parseHex(s.substr(1));
  if (text::startsWith(s, "rgb")) return _parseRgb(s);
  return std::nullopt;
}

std::optional<Colour> SliderColors::_parseHex(std::string_view digits) {
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Every accepted length is brought to eight digits with the opacity first: "abc" becomes
  // "ffaabbcc", and "102030" becomes "ff102030".
  std::string argb;
  if (digits.size() == 3) {
    argb = "ff";
    for (char c : digits) argb.append(2, c);
  } else if (digits.size() == 6) {
    argb = "ff" + std::string(digits);
  } else if (digits.size() == 8) {
    argb = std::string(digits);
  } else {
    return std::nullopt;
  }
  auto value = text::parseHex(argb);
  if (!value) return std::nullopt;
  return Colour{static_cast<int>((*value >> 16) & 0xff), static_cast<int>((*value >> 8) & 0xff),
                static_cast<int>(*value & 0xff), static_cast<double>((*value >> 24) & 0xff) / 255.0};
}

std::optional<Colour> SliderColors::_parseRgb(std::string_view s) {
  // Must stay alive as long as `parts`, which point into it.
  const std::string inner = stripRgbSyntax(s);
  std::vector<std::string_view> parts = split(inner, ',');
  if (parts.size() < 3) return std::nullopt;
  double alpha = 1;
  // An opacity that does not read counts as fully opaque; parts after the fourth are ignored.
  if (parts.size() > 3) alpha = text::parseReal(text::trimView(parts[3])).value_or(1);
  return Colour{channel(parts[0]), channel(parts[1]), channel(parts[2]), std::clamp(alpha, 0.0, 1.0)};
}

}  // namespace qen
