/*
 * Pins down how loosely typed document values are read as text, flags, numbers, colours and paths,
 * and how a tree gives back spare memory. Most tests wrap a JSON value under "v", look it up with
 * doc::member and pass the resulting pointer to a reader. A null pointer stands for an absent key,
 * and readers answer it with a default or an empty result instead of throwing. The tables hold the
 * exact borders between accepted and refused input, so a changed row means that existing documents
 * read differently.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/document.h"

using namespace qen;

namespace {

// The value under "v" of a JSON object text, so that numbers keep the kind the
// parser gives them (0.0 stays a real, 12345678901234567890 an unsigned).
Json holder(const std::string& valueJson) { return Json::parse("{\"v\": " + valueJson + "}"); }

// Colours as text, for readable failures and exact comparisons.
std::string show(const std::optional<Colour>& c) {
  // std::to_string writes six decimals, so an alpha of 128/255 shows as 0.501961 and smaller
  // differences than that do not count.
  if (!c) return "none";
  return "rgba(" + std::to_string(c->red) + "," + std::to_string(c->green) + "," + std::to_string(c->blue) + "," +
         std::to_string(c->alpha) + ")";
}

// ---- text ----

struct TextCase {
  // JSON source, so a string carries its own quotes: "1" is a number here and R"("1")" would be a
  // text.
  const char* json;
  const char* expected;
};

class DocumentReadText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DocumentReadText, GivesTheTextForm) {
  // doc::member returns a pointer into `h`, so the holder needs a name and has to outlive the
  // reads. The two checks cover the pointer and the reference form of doc::text.
  Json h = holder(GetParam().json);
  EXPECT_EQ(doc::text(doc::member(h, "v")), GetParam().expected);
  EXPECT_EQ(doc::text(h["v"]), GetParam().expected);
}

// A real keeps its decimal point, so 1e2 becomes "100.0" while the integer 1 stays "1". The
// twenty-digit number is beyond the signed 64-bit range but fits the unsigned one, so no digit is
// lost. Spaces inside a string are kept.
INSTANTIATE_TEST_SUITE_P(Table, DocumentReadText,
                         ::testing::Values(TextCase{R"("abc")", "abc"}, TextCase{R"(" a ")", " a "},
                                           TextCase{"1", "1"}, TextCase{"-5", "-5"}, TextCase{"1.5", "1.5"},
                                           TextCase{"0.0", "0.0"}, TextCase{"-2.0", "-2.0"},
                                           TextCase{"1e2", "100.0"}, TextCase{"0.1", "0.1"},
                                           TextCase{"33.333333333333336", "33.333333333333336"},
                                           TextCase{"1e21", "1e+21"},
                                           TextCase{"12345678901234567890", "12345678901234567890"},
                                           TextCase{"true", "true"}, TextCase{"false", "false"},
                                           TextCase{"null", ""}));

TEST(DocumentReadTextMisc, AbsentAndNullValues) {
  Json h = holder("null");
  EXPECT_EQ(doc::text(static_cast<const Json*>(nullptr)), "");
  // textIfPresent tells a missing or null value (no text) from an empty string (a text of length
  // zero); doc::text gives "" for all three.
  EXPECT_EQ(doc::textIfPresent(nullptr), std::nullopt);
  EXPECT_EQ(doc::textIfPresent(doc::member(h, "v")), std::nullopt);
  Json empty = holder(R"("")");
  EXPECT_EQ(doc::textIfPresent(doc::member(empty, "v")), "");
  Json padded = holder(R"("  x y  ")");
  EXPECT_EQ(doc::trimmedText(doc::member(padded, "v")), "x y");
}

TEST(DocumentReadTextMisc, ListsAndObjectsGiveTheirJsonText) {
  Json h = holder(R"([1, "a", {"k": true}])");
  EXPECT_EQ(doc::text(doc::member(h, "v")), R"([1,"a",{"k":true}])");
  // Broken UTF-8 set at run time must not make a read throw.
  Json broken = Json::object({{"k", std::string("\xFF")}});
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library's dump throws on it by
  // default, so doc::text must ask for another way of handling it. The parser would refuse such
  // input, which is why the object is built in code.
  EXPECT_NO_THROW(doc::text(broken));
}

// ---- flag ----

struct FlagCase {
  const char* json;  // nullptr: key absent
  bool expected;
};

class DocumentReadFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DocumentReadFlag, OnlyTheTextZeroIsOff) {
  // An empty object makes doc::member return null, which is how an absent key reaches the reader.
  // The null case text must not go to holder(), which would build a string from it.
  Json h = GetParam().json ? holder(GetParam().json) : Json::object();
  EXPECT_EQ(doc::flag(doc::member(h, "v")), GetParam().expected) << (GetParam().json ? GetParam().json : "absent");
}

// The untrimmed text form is compared with "0". The number 0 gives "0" and is off, but 0.0 gives
// "0.0", false gives "false" and " 0" keeps its space, so all of these are on, as is a missing
// key.
INSTANTIATE_TEST_SUITE_P(Table, DocumentReadFlag,
                         ::testing::Values(FlagCase{"0", false}, FlagCase{R"("0")", false},
                                           FlagCase{"false", true}, FlagCase{R"("false")", true},
                                           FlagCase{nullptr, true}, FlagCase{"1", true}, FlagCase{R"("")", true},
                                           FlagCase{"null", true}, FlagCase{R"(" 0")", true},
                                           FlagCase{"0.0", true}, FlagCase{R"("no")", true}));

// ---- px number ----

struct PxCase {
  const char* json;  // nullptr: key absent
  double expected;   // with the default 7
};

class DocumentReadPx : public ::testing::TestWithParam<PxCase> {};

// The default 7 appears in no accepted row, so a result of 7 can only mean that the value was
// refused.
TEST_P(DocumentReadPx, RemovesPxAndReadsAReal) {
  Json h = GetParam().json ? holder(GetParam().json) : Json::object();
  EXPECT_DOUBLE_EQ(doc::pxNumber(doc::member(h, "v"), 7), GetParam().expected)
      << (GetParam().json ? GetParam().json : "absent");
}

// Only a lower-case "px" is removed, and spaces may stand on either side of it: " 12 px " gives 12
// but "12PX" gives the default. Exponents count too, so "1.5e1px" is 15. With nothing left after
// the removal, as in "px", the default applies.
INSTANTIATE_TEST_SUITE_P(Table, DocumentReadPx,
                         ::testing::Values(PxCase{R"("12px")", 12}, PxCase{R"("12")", 12}, PxCase{"12", 12},
                                           PxCase{R"(" 12 px ")", 12}, PxCase{"12.5", 12.5},
                                           PxCase{R"("-3px")", -3}, PxCase{R"("1.5e1px")", 15},
                                           PxCase{R"("wide")", 7}, PxCase{R"("")", 7}, PxCase{R"("px")", 7},
                                           PxCase{R"("12PX")", 7}, PxCase{"true", 7}, PxCase{"null", 7},
                                           PxCase{nullptr, 7}));

// ---- integer text ----

struct IntegerCase {
  // As in the tables above, a null pointer means that the key is absent.
  const char* json;
  long long expected;  // with the default -1
};

class DocumentReadInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(DocumentReadInteger, ReadsWholeNumbersFromText) {
  Json h = GetParam().json ? holder(GetParam().json) : Json::object();
  EXPECT_EQ(doc::integerText(doc::member(h, "v"), -1), GetParam().expected);
}

// The whole text has to be an integer after trimming. A real is refused even when it has no
// fraction, because 2.0 reads as "2.0". The default is -1, so "-3" is the row that shows negative
// numbers being accepted.
INSTANTIATE_TEST_SUITE_P(Table, DocumentReadInteger,
                         ::testing::Values(IntegerCase{R"("42")", 42}, IntegerCase{"42", 42},
                                           IntegerCase{R"(" 7 ")", 7}, IntegerCase{R"("-3")", -3},
                                           IntegerCase{R"("1.5")", -1}, IntegerCase{"1.5", -1},
                                           IntegerCase{"2.0", -1}, IntegerCase{R"("abc")", -1},
                                           IntegerCase{R"("")", -1}, IntegerCase{"true", -1},
                                           IntegerCase{"null", -1}, IntegerCase{nullptr, -1}));

// ---- number and boolean ----

TEST(DocumentReadNumber, OnlyJsonNumbersCount) {
  struct Case {
    const char* json;
    double expected;  // with the default 9
  };
  // Strings with digits give the default here, whereas doc::pxNumber accepts them. The
  // twenty-digit integer is rounded to the nearest double, so its last digits are lost.
  for (const Case& c : {Case{"12", 12}, Case{"1.5", 1.5}, Case{"-4", -4}, Case{"12345678901234567890", 1.2345678901234567e19},
                        Case{R"("12")", 9}, Case{R"("1.5")", 9}, Case{"true", 9}, Case{"null", 9}, Case{"[1]", 9}}) {
    Json h = holder(c.json);
    EXPECT_DOUBLE_EQ(doc::number(doc::member(h, "v"), 9), c.expected) << c.json;
  }
  EXPECT_DOUBLE_EQ(doc::number(nullptr, 9), 9);
}

TEST(DocumentReadBoolean, OnlyTheJsonValueTrue) {
  struct Case {
    const char* json;
    bool expected;
  };
  // Stricter than doc::flag: the text "true" and the number 1 are both false, and so is an absent
  // value, which doc::flag takes as on.
  for (const Case& c : {Case{"true", true}, Case{"false", false}, Case{R"("true")", false}, Case{"1", false},
                        Case{"null", false}}) {
    Json h = holder(c.json);
    EXPECT_EQ(doc::boolean(doc::member(h, "v")), c.expected) << c.json;
  }
  EXPECT_FALSE(doc::boolean(nullptr));
}

// ---- colour ----

struct ColourCase {
  const char* text;
  std::optional<Colour> expected;
};

class DocumentReadColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(DocumentReadColour, ParsesTheColourSyntax) {
  EXPECT_EQ(show(doc::parseColour(GetParam().text)), show(GetParam().expected)) << GetParam().text;
  // The same text goes through a JSON value as well, so that doc::colour and doc::parseColour
  // cannot drift apart.
  Json value = GetParam().text;
  EXPECT_EQ(show(doc::colour(&value)), show(GetParam().expected)) << GetParam().text;
}

// Eight hex digits put alpha first: in #80336699 the 80 is 128 of 255. Channels of rgba() keep
// only their low eight bits, so 300 gives 300 - 256 = 44 and -1 gives 255, while alpha is clamped
// to 0..1. An unreadable channel, such as 1.5, counts as 0 and an unreadable alpha as 1, but fewer
// than three parts give no colour at all.
INSTANTIATE_TEST_SUITE_P(
    Table, DocumentReadColour,
    ::testing::Values(ColourCase{"#336699", Colour{0x33, 0x66, 0x99, 1.0}},
                      ColourCase{" #336699 ", Colour{0x33, 0x66, 0x99, 1.0}},
                      ColourCase{"#aabbcc", Colour{0xAA, 0xBB, 0xCC, 1.0}},
                      ColourCase{"#80336699", Colour{0x33, 0x66, 0x99, 128.0 / 255.0}},
                      ColourCase{"#FF336699", Colour{0x33, 0x66, 0x99, 1.0}},
                      ColourCase{"#00336699", Colour{0x33, 0x66, 0x99, 0.0}},
                      // Three digits are the number FFF: fully transparent.
                      ColourCase{"#fff", Colour{0x00, 0x0F, 0xFF, 0.0}},
                      ColourCase{"#zzzzzz", std::nullopt}, ColourCase{"#12345g", std::nullopt},
                      ColourCase{"#", std::nullopt},
                      ColourCase{"rgba(51,102,153,0.5)", Colour{51, 102, 153, 0.5}},
                      ColourCase{"rgba( 51 , 102 , 153 , 0.5 )", Colour{51, 102, 153, 0.5}},
                      ColourCase{"rgba(51, 102, 153)", Colour{51, 102, 153, 1.0}},
                      ColourCase{"rgba(300,-1,256,2)", Colour{44, 255, 0, 1.0}},
                      ColourCase{"rgba(51,102,153,-1)", Colour{51, 102, 153, 0.0}},
                      ColourCase{"rgba(51,102,153,x)", Colour{51, 102, 153, 1.0}},
                      ColourCase{"rgba(a,b,c)", Colour{0, 0, 0, 1.0}},
                      ColourCase{"rgba(1.5,2,3)", Colour{0, 2, 3, 1.0}},
                      ColourCase{"rgba(1,2)", std::nullopt}, ColourCase{"rgb(51,102,153)", std::nullopt},
                      ColourCase{"RGBA(51,102,153,1)", std::nullopt}, ColourCase{"red", std::nullopt},
                      ColourCase{"transparent", std::nullopt}, ColourCase{"", std::nullopt},
                      ColourCase{"   ", std::nullopt}));

TEST(DocumentReadColourMisc, AbsentNullAndNumbersGiveNone) {
  EXPECT_EQ(doc::colour(nullptr), std::nullopt);
  Json null = nullptr;
  EXPECT_EQ(doc::colour(&null), std::nullopt);
  // Its text form would be six digits without a leading #, which is no colour either.
  Json number = 336699;
  EXPECT_EQ(doc::colour(&number), std::nullopt);
}

// ---- path, members and containers ----

TEST(DocumentReadPath, AbsoluteOrJoinedToTheProjectFolder) {
  struct Case {
    const char* json;
    const char* folder;
    std::optional<std::string> expected;
  };
  // A relative name is joined with exactly one slash, whether or not the folder ends in one, and
  // is trimmed first. An absolute path ignores the folder, and an empty folder leaves the name as
  // it is. Empty and null values give no path instead of the folder itself.
  for (const Case& c : {Case{R"("a.png")", "/p", "/p/a.png"}, Case{R"("a.png")", "/p/", "/p/a.png"},
                        Case{R"(" images/a.png ")", "/p", "/p/images/a.png"},
                        Case{R"("/abs/a.png")", "/p", "/abs/a.png"}, Case{R"("a.png")", "", "a.png"},
                        Case{R"("")", "/p", std::nullopt}, Case{"null", "/p", std::nullopt}}) {
    Json h = holder(c.json);
    EXPECT_EQ(doc::path(doc::member(h, "v"), c.folder), c.expected) << c.json << " in " << c.folder;
  }
  EXPECT_EQ(doc::path(nullptr, "/p"), std::nullopt);
}

TEST(DocumentReadMembers, MissingOrWrongKindsReadAsEmpty) {
  // A variable called `doc` may stand beside the namespace, because a name followed by :: is
  // looked up only among namespaces and types.
  Json doc = Json::parse(R"({"o": {"k": 1}, "a": [1, 2], "s": "text"})");
  EXPECT_NE(doc::member(doc, "o"), nullptr);
  EXPECT_EQ(doc::member(doc, "missing"), nullptr);
  // Asking a list for a key gives null and does not throw, so lookups can be chained without
  // checking the kind of each step.
  EXPECT_EQ(doc::member(doc["a"], "k"), nullptr);
  EXPECT_EQ(doc::member(static_cast<const Json*>(nullptr), "k"), nullptr);
  EXPECT_EQ(doc::member(doc::member(doc, "o"), "k")->get<int>(), 1);

  EXPECT_EQ(doc::objectOrEmpty(doc::member(doc, "o")).size(), 1u);
  EXPECT_TRUE(doc::objectOrEmpty(doc::member(doc, "a")).empty());
  EXPECT_TRUE(doc::objectOrEmpty(nullptr).is_object());
  EXPECT_EQ(doc::arrayOrEmpty(doc::member(doc, "a")).size(), 2u);
  EXPECT_TRUE(doc::arrayOrEmpty(doc::member(doc, "s")).empty());
  EXPECT_TRUE(doc::arrayOrEmpty(nullptr).is_array());
}

TEST(DocumentReadMembers, KeepDocumentOrder) {
  // These keys tell document order from both sorted orders: by text they would come as 1,10,2 and
  // by number as 1,2,10.
  Json doc = Json::parse(R"({"2": 0, "10": 0, "1": 0})");
  std::string keys;
  for (auto& [key, value] : doc.items()) keys += key + ",";
  EXPECT_EQ(keys, "2,10,1,");
}

// Every object and list of `tree` holds exactly its members.
void expectNoSpareRoom(const Json& tree, const std::string& where = "/") {
  if (tree.is_object()) {
    // A reference to the stored container is needed: a copy would have a capacity of its own and
    // say nothing about the tree.
    const auto& members = tree.get_ref<const Json::object_t&>();
    EXPECT_EQ(members.capacity(), members.size()) << where;
    for (const auto& [key, value] : members) expectNoSpareRoom(value, where + key + "/");
  } else if (tree.is_array()) {
    const auto& items = tree.get_ref<const Json::array_t&>();
    EXPECT_EQ(items.capacity(), items.size()) << where;
    // `where` grows with each level, so a failure names its place: the first item of a list under
    // "a" is reported as /a/0/.
    for (size_t i = 0; i < items.size(); ++i) expectNoSpareRoom(items[i], where + std::to_string(i) + "/");
  }
}

TEST(DocumentCompact, GivesBackSpareRoomAndKeepsEveryValueInOrder) {
  Json tree = Json::parse(R"({"z": 1, "a": [true, null, 2.5, "x"], "m": {"k2": {}, "k1": []}})");
  // Pushing one item at a time lets the list grow in steps and may leave unused room behind.
  for (int i = 0; i < 5; ++i) tree["a"].push_back(i);
  doc::set(tree["m"], "added", "a text long enough to live outside its string object");
  doc::set(tree, "_runtime", Json::object());
  // Spare room in an empty list, which does not depend on how the library grows its containers:
  // size 0, capacity at least 8. Compacting has to bring it back to 0.
  tree["m"]["k1"].get_ref<Json::array_t&>().reserve(8);
  const std::string before = tree.dump();
  // A long string keeps its characters in a separate buffer, whose address survives a move but not
  // a copy. A short text could be stored inside the string object itself, and its address would
  // change even when moved.
  const char* longText = tree["m"]["added"].get_ref<const std::string&>().data();

  doc::compact(tree);

  // The dump covers values and member order at once, so a reordered object fails as well as a lost
  // item.
  EXPECT_EQ(tree.dump(), before);
  expectNoSpareRoom(tree);
  EXPECT_EQ(tree["m"]["added"].get_ref<const std::string&>().data(), longText) << "moved, not copied";
  // A root that is neither object nor list has nothing to give back and must come through
  // unchanged.
  Json scalar = "text";
  doc::compact(scalar);
  EXPECT_EQ(scalar, "text");
}

}  // namespace
