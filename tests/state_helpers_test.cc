/*
 * Checks how StateHelpers reads and rewrites the JSON of an element's states: picking a state key,
 * reading numbers out of loosely typed style values, renumbering old state maps and putting
 * elements back to their startup state. Nearly every test is a table whose rows are parsed, passed
 * to one helper and compared with the expected result, with the row's text or name traced so that
 * a failure shows which row broke. Helpers that change their argument in place are compared with a
 * freshly parsed document. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/scene/state_helpers.h"

using qen::Json;
using qen::StateHelpers;

namespace {

// Takes JSON text, so a JSON string needs its own quotes inside the raw literal: R"("auto")" is a
// string while "12" is a number. Malformed text throws and fails the test.
Json parse(const char* text) { return Json::parse(text); }

// The states are JSON text, but the expected key is compared as plain text and carries no JSON
// quotes.
struct KeyCase {
  const char* states;
  const char* expected;
};

TEST(StateHelpersTest, FirstStyleStateKey) {
  // The lowest numeric key wins wherever it stands. With no numeric key the first one in document
  // order is taken, so "on" beats "off" although it sorts later; this needs a Json type that keeps
  // insertion order. An empty map or a non-object gives "0".
  const std::vector<KeyCase> cases = {
      {R"({})", "0"},
      {R"("not an object")", "0"},
      {R"({"1": {}, "0": {}})", "0"},
      {R"({"10": {}, "2": {}})", "2"},  // numeric order, not text order
      {R"({"All States": {}, "3": {}})", "3"},
      {R"({"on": {}, "off": {}})", "on"},
      {R"({"x": {}, " 05": {}, "7": {}})", " 05"},  // spelled as in the document
      {R"({"-1": {}, "1": {}})", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states);
    EXPECT_EQ(StateHelpers::firstStyleStateKey(parse(c.states)), c.expected);
  }
}

TEST(StateHelpersTest, IsNumericKey) {
  // Whole numbers only: blanks around the key and a leading sign are accepted, while a fraction,
  // trailing letters or an empty key are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},      {" 12 ", true}, {"-1", true}, {"+2", true}, {"All States", false},
      {"1.5", false},   {"", false},    {"x", false}, {"1a", false},
  };
  for (const auto& [key, numeric] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(StateHelpers::isNumericKey(key), numeric);
  }
}

TEST(StateHelpersTest, SetTextInAllStatesSkipsAllStatesAndNonObjects) {
  // State "1" has no text yet and gains one, so the helper adds the entry as well as replacing it.
  // "All States" and the non-object "2" must come through as they were.
  Json element = parse(R"({"states": {"0": {"text": "a"}, "1": {}, "All States": {"text": "b"}, "2": "odd"}})");
  StateHelpers::setTextInAllStates(element, "T");
  EXPECT_EQ(element, parse(R"({"states": {"0": {"text": "T"}, "1": {"text": "T"},
                                          "All States": {"text": "b"}, "2": "odd"}})"));

  // No states, states that are not an object, and an element that is itself an array: each must be
  // left alone without an exception.
  for (const char* unchanged : {R"({"id": "x"})", R"({"states": "none"})", R"([1, 2])"}) {
    SCOPED_TRACE(unchanged);
    Json other = parse(unchanged);
    StateHelpers::setTextInAllStates(other, "T");
    EXPECT_EQ(other, parse(unchanged));
  }
}

TEST(StateHelpersTest, ZIndexComesFromFirstStyleState) {
  // The state is chosen by lowest numeric key and current_state plays no part: with current_state
  // "1" the 9 in state "1" is ignored and the result is 0. Keys "10" and "2" give 7, from state
  // "2". Integers and integer strings count; 5.5, "abc" or a missing entry give 0.
  const std::vector<std::pair<const char*, long long>> cases = {
      {R"({"states": {"0": {"z-index": 5}}})", 5},
      {R"({"states": {"0": {"z-index": " 4 "}}})", 4},
      {R"({"states": {"0": {"z-index": "-3"}}})", -3},
      {R"({"states": {"0": {"z-index": 5.5}}})", 0},
      {R"({"states": {"0": {"z-index": "abc"}}})", 0},
      {R"({"states": {"0": {}}})", 0},
      {R"({"states": {"0": "flat"}})", 0},
      {R"({})", 0},
      {R"({"current_state": "1", "states": {"0": {}, "1": {"z-index": 9}}})", 0},
      {R"({"states": {"10": {"z-index": 3}, "2": {"z-index": "7"}}})", 7},
  };
  for (const auto& [element, expected] : cases) {
    SCOPED_TRACE(element);
    EXPECT_EQ(StateHelpers::zIndex(parse(element)), expected);
  }
}

TEST(StateHelpersTest, ParsePx) {
  struct Case {
    const char* value;  // null: absent
    double fallback;
    double expected;
  };
  // The unit is dropped wherever it occurs before the number is read, so "1px2px" becomes "12" and
  // gives 12. Absent, null, empty and non-numeric values give the row's fallback.
  const std::vector<Case> cases = {
      {R"("24px")", 0, 24},  {nullptr, 100, 100},     {R"("auto")", 100, 100}, {"12", 0, 12},
      {R"(" 12 px ")", 0, 12}, {"1.5", 0, 1.5},       {"null", 7, 7},          {R"("")", 3, 3},
      {R"("-4px")", 0, -4},  {R"("1px2px")", 0, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // Keeps the parsed value alive while parsePx holds a pointer to it. An empty optional becomes
    // a null pointer, which is a different input from the "null" row, where the pointer leads to a
    // JSON null.
    std::optional<Json> value;
    if (c.value) value = parse(c.value);
    EXPECT_DOUBLE_EQ(StateHelpers::parsePx(value ? &*value : nullptr, c.fallback), c.expected);
  }
  // Without a second argument the fallback is 0.
  EXPECT_DOUBLE_EQ(StateHelpers::parsePx(nullptr), 0);
}

TEST(StateHelpersTest, StyleFontLogicalPx) {
  // The unit matches in either case, and a bare number is taken as pixels. Missing, blank, null or
  // in another unit, as "1.5em", the size falls back to 14.
  const std::vector<std::pair<const char*, double>> cases = {
      {R"({"font-size": "18PX"})", 18}, {R"({"font-size": ""})", 14},       {R"({})", 14},
      {R"({"font-size": "  "})", 14},   {R"({"font-size": "1.5em"})", 14},  {R"({"font-size": 16})", 16},
      {R"({"font-size": " 20 px "})", 20}, {R"({"font-size": "22.5px"})", 22.5}, {R"({"font-size": null})", 14},
  };
  for (const auto& [style, expected] : cases) {
    SCOPED_TRACE(style);
    EXPECT_DOUBLE_EQ(StateHelpers::styleFontLogicalPx(parse(style)), expected);
  }
}

TEST(StateHelpersTest, WsValueLooksNumeric) {
  // Looser than isNumericKey: fractions, exponents and a px unit pass. Some number must remain, so
  // "px" alone fails, and "12 apples" fails because the whole text has to fit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},     {"   ", false}, {" 42px ", true},     {" 42 ", true}, {"-3.5", true},
      {"1e3", true},   {"on", false},  {"12 apples", false}, {"px", false},
  };
  for (const auto& [value, numeric] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(StateHelpers::wsValueLooksNumeric(value), numeric);
  }
}

TEST(StateHelpersTest, SliderDelayFbReadsTrackState) {
  // The delay comes from the lowest numeric state, the slider's track. With states "1" and "2"
  // that is 120, not 999. If that state is not an object the result is 0, without a look at the
  // next one.
  const std::vector<std::pair<const char*, long long>> cases = {
      {R"({"states": {"0": {"delay_fb": " 250 "}, "1": {}}})", 250},
      {R"({"states": {"0": {"delay_fb": 300}}})", 300},
      {R"({"states": {"0": {"delay_fb": "2.5"}}})", 0},
      {R"({"states": {"0": {"delay_fb": "abc"}}})", 0},
      {R"({"states": {"0": {}}})", 0},
      {R"({})", 0},
      {R"({"states": {"1": {"delay_fb": "120"}, "2": {"delay_fb": "999"}}})", 120},
      {R"({"states": {"0": {"delay_fb": "999"}, "1": {}, "2": {}}})", 999},
      {R"({"states": {"1": "flat", "2": {}}})", 0},
  };
  for (const auto& [slider, expected] : cases) {
    SCOPED_TRACE(slider);
    EXPECT_EQ(StateHelpers::sliderDelayFbMs(parse(slider)), expected);
  }
}

TEST(StateHelpersTest, SliderTrackSplitStateKeys) {
  struct Case {
    const char* states;
    const char* track;
    const char* fill;
  };
  // Track and fill are the two lowest numeric keys by value, so "5" and "3" give "3" and "5". A
  // single key serves as both, and no numeric key gives "0" and "1". Unlike firstStyleStateKey,
  // which returns " 05" as written, the keys come back as plain numbers: "07" becomes "7".
  const std::vector<Case> cases = {
      {R"({"0": {}, "1": {}, "2": {}})", "0", "1"},
      {R"({"1": {}, "2": {}, "3": {}})", "1", "2"},
      {R"({"5": {}, "3": {}})", "3", "5"},
      {R"({"0": {}, "2": {}})", "0", "2"},
      {R"({"4": {}})", "4", "4"},
      {R"({})", "0", "1"},
      {R"({"All States": {}})", "0", "1"},
      {R"({"07": {}, "3": {}})", "3", "7"},  // plain decimal spelling
      {R"({"on": {}, "off": {}})", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states);
    auto [track, fill] = StateHelpers::sliderTrackSplitStateKeys(parse(c.states));
    EXPECT_EQ(track, c.track);
    EXPECT_EQ(fill, c.fill);
  }
}

TEST(StateHelpersTest, MigrateLegacyStatesRenumbersFromZero) {
  const Json legacy = parse(R"({"1": {"n": "A"}, "2": {"n": "B"}, "All States": {"n": "C"}})");
  const Json renumbered = parse(R"({"0": {"n": "A"}, "1": {"n": "B"}, "All States": {"n": "C"}})");
  // The current state moves down with the keys, so "2" becomes "1", but never below zero: "0"
  // stays and "-4" becomes "0". Text that is no number, empty included, is returned as it came.
  const std::vector<std::pair<std::string, std::string>> currentStates = {
      {"2", "1"}, {"x", "x"}, {"0", "0"}, {"1", "0"}, {"-4", "0"}, {"", ""},
  };
  for (const auto& [current, expectedCurrent] : currentStates) {
    SCOPED_TRACE(current);
    auto [newCurrent, newStates] = StateHelpers::migrateLegacyStates(legacy, current);
    EXPECT_EQ(newCurrent, expectedCurrent);
    EXPECT_EQ(newStates, renumbered);  // ordered comparison: entries keep their places
  }
}

TEST(StateHelpersTest, MigrateLegacyStatesLeavesOtherNumberingsAlone) {
  // Renumbering needs numeric keys that run 1, 2, 3 and so on, without gap or repeat. Each map
  // here breaks that rule.
  const std::vector<const char*> cases = {
      R"({"1": {}, "3": {}})",        // gap
      R"({"2": {}, "3": {}})",        // does not start at 1
      R"({"0": {}, "1": {}})",        // already from "0"
      R"({"All States": {}})",        // no numeric key
      R"({})",
      R"({"1": {}, " 1": {}})",       // duplicate value
      R"("flat")",
  };
  for (const char* states : cases) {
    SCOPED_TRACE(states);
    // The current state "2" would turn into "1" if renumbering ran, so getting "2" back shows that
    // both halves of the result were left alone.
    auto [current, result] = StateHelpers::migrateLegacyStates(parse(states), "2");
    EXPECT_EQ(current, "2");
    EXPECT_EQ(result, parse(states));
  }
}

TEST(StateHelpersTest, ResetLocalFeedbackStartupState) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // A missing "Type Feedback" counts as local, any other value must equal "Local" to the letter,
  // and a state "0" must exist; otherwise nothing changes. Sliders, known by either type entry,
  // keep their Value. Comparison is ordered, so the key order in the expected text matters: a
  // missing current_state is appended after the existing keys, and before attributes when both are
  // new.
  const std::vector<Case> cases = {
      {"local by default",
       R"({"states": {"0": {}, "1": {}}, "current_state": "1", "attributes": {"Value": "1"}})",
       R"({"states": {"0": {}, "1": {}}, "current_state": "0", "attributes": {"Value": "0"}})"},
      {"linkid feedback untouched",
       R"({"states": {"0": {}, "1": {}}, "current_state": "1", "attributes": {"Type Feedback": "LinkID", "Value": "1"}})",
       R"({"states": {"0": {}, "1": {}}, "current_state": "1", "attributes": {"Type Feedback": "LinkID", "Value": "1"}})"},
      {"attributes created",
       R"({"type": "button", "states": {"0": {}, "1": {}}})",
       R"({"type": "button", "states": {"0": {}, "1": {}}, "current_state": "0", "attributes": {"Value": "0"}})"},
      {"slider keeps value",
       R"({"type": "slider", "states": {"0": {}, "1": {}}, "current_state": "1", "attributes": {"Value": "40"}})",
       R"({"type": "slider", "states": {"0": {}, "1": {}}, "current_state": "0", "attributes": {"Value": "40"}})"},
      {"slider by attribute keeps value",
       R"({"states": {"0": {}}, "attributes": {"Type": "Slider", "Type Feedback": "Local", "Value": "7"}})",
       R"({"states": {"0": {}}, "attributes": {"Type": "Slider", "Type Feedback": "Local", "Value": "7"}, "current_state": "0"})"},
      {"no state 0",
       R"({"states": {"1": {}, "2": {}}, "current_state": "2", "attributes": {"Value": "1"}})",
       R"({"states": {"1": {}, "2": {}}, "current_state": "2", "attributes": {"Value": "1"}})"},
      {"no states", R"({"attributes": {"Value": "1"}})", R"({"attributes": {"Value": "1"}})"},
      {"feedback must be exactly Local",
       R"({"states": {"0": {}}, "attributes": {"Type Feedback": " Local"}})",
       R"({"states": {"0": {}}, "attributes": {"Type Feedback": " Local"}})"},
      {"unusable attributes replaced",
       R"({"states": {"0": {}}, "attributes": "junk"})",
       R"({"states": {"0": {}}, "attributes": {"Value": "0"}, "current_state": "0"})"},
      {"not an object", R"("flat")", R"("flat")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json element = parse(c.before);
    StateHelpers::resetLocalFeedbackStartupState(element);
    EXPECT_EQ(element, parse(c.after));
  }
}

TEST(StateHelpersTest, ResetWalksEveryElementAndChild) {
  // Has no attributes, so it counts as local feedback and is due for a reset from "1" to "0".
  const char* pressed = R"({"states": {"0": {}, "1": {}}, "current_state": "1"})";
  // Puts the pressed element at three depths: directly on the page, in a container, and in a
  // container within that one. The leading 7 is an entry that is no element, which the walk must
  // step over.
  auto page = [&] {
    return parse((std::string(R"({"elements": [7, )") + pressed + R"(, {"children": [)" + pressed + R"(, {"children": [)" +
                  pressed + "]}]}]}")
                     .c_str());
  };
  // at() throws when the path does not exist, so a damaged tree fails the test too; only a missing
  // current_state reads as "".
  auto stateAt = [](const Json& p, const Json::json_pointer& at) { return p.at(at).value("current_state", ""); };

  Json single = page();
  StateHelpers::resetLocalFeedbackStatesOnPage(single);
  EXPECT_EQ(stateAt(single, "/elements/1"_json_pointer), "0");
  EXPECT_EQ(stateAt(single, "/elements/2/children/0"_json_pointer), "0");
  EXPECT_EQ(stateAt(single, "/elements/2/children/1/children/0"_json_pointer), "0");
  EXPECT_EQ(single["elements"][0], 7);

  Json project = Json::object();
  // The text between the two pages checks that the walk skips it and still reaches the page after
  // it.
  project["pages"] = Json::array({page(), "not a page", page()});
  StateHelpers::resetLocalFeedbackStatesInProject(project);
  EXPECT_EQ(stateAt(project, "/pages/0/elements/2/children/1/children/0"_json_pointer), "0");
  EXPECT_EQ(stateAt(project, "/pages/2/elements/1"_json_pointer), "0");
  EXPECT_EQ(project["pages"][1], "not a page");

  // Pages that are not an array leave the project unchanged.
  Json noPages = parse(R"({"pages": "none"})");
  StateHelpers::resetLocalFeedbackStatesInProject(noPages);
  EXPECT_EQ(noPages, parse(R"({"pages": "none"})"));
}

}  // namespace
