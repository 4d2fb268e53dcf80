/*
 * String helpers for trimming, comparing and replacing, plus strict conversions between text and
 * numbers. The parsers accept a text only if all of it is consumed and the value fits, and give
 * none otherwise. Character tests and case changes cover ASCII only, so bytes of multi-byte UTF-8
 * characters pass through unchanged. Number output starts from the shortest digits that read back
 * exactly and then places the decimal point.
 */
#include "core/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qen::text {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The result points into the caller's buffer and is valid only as long as that is; trim makes a
// copy instead.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// substr clamps the length, so an `s` shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i)
    if (lower(tail[i]) != lower(suffix[i])) return false;
  return true;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without advancing, and the loop would never
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Continues behind the match, so inserted text is not searched again and matches do not
    // overlap: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::optional<double> parseReal(std::string_view s) {
  s = trimView(s);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    // from_chars takes no leading plus, so the sign is handled here and applied at the end.
    s.remove_prefix(1);
  }
  // Keeps out what from_chars would still accept: a second sign, as in "+-5", and the words "inf"
  // and "nan".
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The end test refuses trailing characters: "0x10" stops after the 0 and gives none. "1e999"
  // fails as out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<long long> parseWholeNumber(std::string_view s) {
  s = trimView(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Also stops a second sign, since from_chars would read the rest of "+-5" as -5.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The value was parsed without its sign and is at most the largest long long, so negating it
  // cannot overflow.
  return negative ? -value : value;
}

std::optional<unsigned long long> parseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  // Sixteen digits f are the largest value that fits; a further significant digit is reported as
  // out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::string> utf8FromCodePoint(unsigned long long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string ecmaNumberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : "Infinity";
  // Negative zero compares equal to 0 and loses its sign here.
  if (x == 0) return "0";
  std::string sign = x < 0 ? "-" : "";
  double a = std::fabs(x);
  // Shortest round-trip digits and exponent, from the scientific form d.ddde±X.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string sci(buf, end);
  auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  // atoi reads the signed exponent behind the "e", such as "+03".
  int exp10 = std::atoi(sci.c_str() + ePos + 1);
  int k = static_cast<int>(digits.size());
  // For 1234.5 the scientific form is 1.2345e+03, so digits is "12345", k is 5 and n is 4: the
  // point goes after the fourth digit.
  int n = exp10 + 1;  // decimal point position relative to the digits
  std::string out;
  if (k <= n && n <= 21) {
    // Integers are filled up with zeros: 1500 has digits "15" and n = 4, so two zeros follow.
    out = digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // 0.00015 has digits "15" and n = -3, so three zeros stand between the point and the digits.
    out = "0." + std::string(-n, '0') + digits;
  } else {
    // Back to the exponent of the first digit: 1.5e-7 has n = -6 and gives "1.5e-7", 1e21 has n =
    // 22 and gives "1e+21".
    int e = n - 1;
    std::string expText = (e >= 0 ? "+" : "-") + std::to_string(std::abs(e));
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e" + expText;
  }
  return sign + out;
}

std::string realText(double x) {
  std::string out = ecmaNumberText(x);
  // 5 becomes "5.0", while "1e+21" already reads as a real and stays. The finite test keeps ".0"
  // off "NaN" and "Infinity".
  if (std::isfinite(x) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace qen::text
