/*
 * Pins down helpers that write numbers as text, read numbers from text, encode code points as
 * UTF-8 and do small string work. The decimal conversions are table-driven: a case struct pairs an
 * input with its expected result, one TEST_P body compares them, and a Table instantiation
 * supplies the rows. Refused input shows up as std::nullopt. The remaining tests call the helpers
 * directly and share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/text.h"

using namespace qen;

namespace {

// One row for both number-to-text suites, where the same double may have different texts: 0 is "0"
// in the first table and "0.0" in the second.
struct NumberCase {
  double value;
  const char* expected;
};

class TextEcmaNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TextEcmaNumber, WritesShortestRoundTripForm) {
  EXPECT_EQ(text::ecmaNumberText(GetParam().value), GetParam().expected);
}

// The rows sit on both sides of the switch to exponent form: 1e20 is written out in 21 digits
// while 1e21 is not, and 0.000001 stays decimal while 1e-7 does not. Negative zero loses its sign,
// and 100.0 / 3 needs 17 digits to read back as the same double.
INSTANTIATE_TEST_SUITE_P(Table, TextEcmaNumber,
                         ::testing::Values(NumberCase{40, "40"}, NumberCase{-3, "-3"}, NumberCase{0, "0"},
                                           NumberCase{-0.0, "0"}, NumberCase{37.5, "37.5"}, NumberCase{0.1, "0.1"},
                                           NumberCase{100.0 / 3, "33.333333333333336"},
                                           NumberCase{1.0 / 3, "0.3333333333333333"}, NumberCase{1e21, "1e+21"},
                                           NumberCase{1e-7, "1e-7"}, NumberCase{0.000001, "0.000001"},
                                           NumberCase{1.2345678901234568e20, "123456789012345680000"},
                                           NumberCase{1e20, "100000000000000000000"},
                                           NumberCase{-1.5e-7, "-1.5e-7"}, NumberCase{1.5e300, "1.5e+300"},
                                           NumberCase{123.456, "123.456"}, NumberCase{-0.25, "-0.25"},
                                           NumberCase{5e-324, "5e-324"},
                                           NumberCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                                           NumberCase{INFINITY, "Infinity"}, NumberCase{-INFINITY, "-Infinity"}));

class TextRealText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TextRealText, KeepsTheDecimalPointOfReals) { EXPECT_EQ(text::realText(GetParam().value), GetParam().expected); }

// Whole values gain ".0", even 1e20 with its 21 digits. Text that has an exponent gets nothing
// appended, hence "1e+21".
INSTANTIATE_TEST_SUITE_P(Table, TextRealText,
                         ::testing::Values(NumberCase{0, "0.0"}, NumberCase{1, "1.0"}, NumberCase{-2, "-2.0"},
                                           NumberCase{1.5, "1.5"}, NumberCase{1e20, "100000000000000000000.0"},
                                           NumberCase{1e21, "1e+21"}, NumberCase{1e-7, "1e-7"}));

struct RealParseCase {
  const char* input;
  std::optional<double> expected;
};

class TextParseReal : public ::testing::TestWithParam<RealParseCase> {};

TEST_P(TextParseReal, ReadsDecimalAndExponentForms) { EXPECT_EQ(text::parseReal(GetParam().input), GetParam().expected); }

// Blanks around the number are dropped, but the rest must be one complete number, so "1 2" and
// "12abc" fail instead of giving their leading part. "inf", "nan" and "0x10" are refused although
// strtod would take them, and "1e999" is beyond the range of a double.
INSTANTIATE_TEST_SUITE_P(Table, TextParseReal,
                         ::testing::Values(RealParseCase{"12", 12.0}, RealParseCase{" 12 ", 12.0},
                                           RealParseCase{"-1.5", -1.5}, RealParseCase{"+2", 2.0},
                                           RealParseCase{".5", 0.5}, RealParseCase{"1e3", 1000.0},
                                           RealParseCase{"1E-2", 0.01}, RealParseCase{"", std::nullopt},
                                           RealParseCase{"   ", std::nullopt}, RealParseCase{"abc", std::nullopt},
                                           RealParseCase{"12abc", std::nullopt}, RealParseCase{"1 2", std::nullopt},
                                           RealParseCase{"-", std::nullopt}, RealParseCase{"+-1", std::nullopt},
                                           RealParseCase{"inf", std::nullopt}, RealParseCase{"nan", std::nullopt},
                                           RealParseCase{"1e999", std::nullopt},
                                           RealParseCase{"0x10", std::nullopt}));

struct WholeParseCase {
  const char* input;
  std::optional<long long> expected;
};

class TextParseWholeNumber : public ::testing::TestWithParam<WholeParseCase> {};

TEST_P(TextParseWholeNumber, ReadsSignedDecimalDigitsOnly) {
  EXPECT_EQ(text::parseWholeNumber(GetParam().input), GetParam().expected);
}

// Leading zeros do not mean octal, so "007" is 7. A decimal point is refused even with a zero
// fraction, and twenty nines exceed the long long maximum of about 9.2e18, which gives no value
// instead of a clamped one.
INSTANTIATE_TEST_SUITE_P(Table, TextParseWholeNumber,
                         ::testing::Values(WholeParseCase{"42", 42}, WholeParseCase{" -7 ", -7},
                                           WholeParseCase{"+3", 3}, WholeParseCase{"007", 7},
                                           WholeParseCase{"1.5", std::nullopt}, WholeParseCase{"1.0", std::nullopt},
                                           WholeParseCase{"", std::nullopt}, WholeParseCase{"-", std::nullopt},
                                           WholeParseCase{"12px", std::nullopt},
                                           WholeParseCase{"99999999999999999999", std::nullopt}));

TEST(TextParseHex, ReadsHexDigitsOnly) {
  EXPECT_EQ(text::parseHex("E88A"), 0xE88Au);
  EXPECT_EQ(text::parseHex("ff"), 0xFFu);
  EXPECT_EQ(text::parseHex(""), std::nullopt);
  EXPECT_EQ(text::parseHex("0x41"), std::nullopt);
  EXPECT_EQ(text::parseHex("-1"), std::nullopt);
  // Seventeen digits starting with 1 need 65 bits, one more than a 64-bit value holds.
  EXPECT_EQ(text::parseHex("12345678901234567"), std::nullopt);
}

TEST(TextUtf8FromCodePoint, EncodesScalarValues) {
  EXPECT_EQ(text::utf8FromCodePoint(0x41), "A");
  EXPECT_EQ(text::utf8FromCodePoint(0xE9), "\xC3\xA9");
  // 0xE88A splits into the bit groups 1110, 100010 and 001010, which behind the UTF-8 marker bits
  // give EE A2 8A.
  EXPECT_EQ(text::utf8FromCodePoint(0xE88A), "\xEE\xA2\x8A");
  EXPECT_EQ(text::utf8FromCodePoint(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text::utf8FromCodePoint(0x10FFFF), "\xF4\x8F\xBF\xBF");
  // Zero is refused although UTF-8 could encode it. The surrogates D800 to DFFF and numbers above
  // 10FFFF are refused because they are not scalar values.
  EXPECT_EQ(text::utf8FromCodePoint(0), std::nullopt);
  EXPECT_EQ(text::utf8FromCodePoint(0xD800), std::nullopt);
  EXPECT_EQ(text::utf8FromCodePoint(0xDFFF), std::nullopt);
  EXPECT_EQ(text::utf8FromCodePoint(0x110000), std::nullopt);
}

TEST(TextHelpers, TrimCaseAndSearch) {
  EXPECT_EQ(text::trim(" \t a b \n"), "a b");
  // ASCII letters change, while the bytes of É pass through.
  EXPECT_EQ(text::toLower("AbC-É"), "abc-É");
  EXPECT_TRUE(text::startsWith("rgba(1)", "rgba"));
  EXPECT_FALSE(text::startsWith("rg", "rgba"));
  EXPECT_TRUE(text::endsWith("a.png", ".png"));
  EXPECT_TRUE(text::endsWithIgnoreCase("A.VESK", ".vesk"));
  EXPECT_FALSE(text::endsWithIgnoreCase("vesk", ".vesk"));
  EXPECT_EQ(text::replaceAll("12px px3", "px", ""), "12 3");
  // An empty search text would match at any position, so the input has to come back unchanged.
  EXPECT_EQ(text::replaceAll("abc", "", "x"), "abc");
}

}  // namespace
