#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qen::text {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLower(std::string_view s);  // ASCII letters only
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
bool endsWithIgnoreCase(std::string_view s, std::string_view suffix);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A real number written in decimal or exponent form, surrounding white space
// allowed, an optional sign. Infinite and NaN results are refused.
std::optional<double> parseReal(std::string_view s);

// A whole number: optional sign and decimal digits, surrounding white space allowed.
std::optional<long long> parseWholeNumber(std::string_view s);

// Digits in base 16 only (no sign, no prefix); none when empty, not hex or too large.
std::optional<unsigned long long> parseHex(std::string_view s);

// The UTF-8 bytes of one Unicode scalar value; none for surrogates, 0 and
// anything above U+10FFFF.
std::optional<std::string> utf8FromCodePoint(unsigned long long codePoint);

// A number as ECMAScript writes it: shortest text that reads back exactly,
// integers without a fraction, exponent form only below 1e-6 or from 1e21 up.
std::string ecmaNumberText(double x);

// The text of a real number as the document reading conventions want it: like
// ecmaNumberText but a real that has no fraction keeps ".0" ("0.0", "1.0").
std::string realText(double x);

}  // namespace qen::text
