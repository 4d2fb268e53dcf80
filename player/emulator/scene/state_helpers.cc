/*
 * Picks states out of an element's "states" object, reads values from them with defaults, and
 * rewrites elements in place for renumbering and for the return to rest. State keys are text, so
 * whatever depends on their order goes through numericKeysByValue, which sorts by value and passes
 * over "All States" and other names. The reset works down from project to page to element and its
 * children, and touches only elements that have a state "0", so states numbered from 1 have to be
 * migrated before it.
 */
#include "emulator/scene/state_helpers.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace qen {

namespace {

constexpr std::string_view kAllStates = "All States";

// The value puts "10" after "9", which text order would not; the spelling is what finds the state
// in the document again.
struct NumericKey {
  long long value;
  std::string key;  // as written in the document
};

// The numeric keys of `states`, ascending by value; equal values keep document order.
std::vector<NumericKey> numericKeysByValue(const Json& states) {
  std::vector<NumericKey> keys;
  if (!states.is_object()) return keys;
  for (const auto& [key, value] : states.items()) {
    if (!StateHelpers::isNumericKey(key)) continue;
    keys.push_back({*text::parseWholeNumber(key), key});
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const NumericKey& a, const NumericKey& b) { return a.value < b.value; });
  return keys;
}

bool hasKey(const Json& object, std::string_view key) { return doc::member(object, key) != nullptr; }

// True when the numeric keys are exactly 1..n, the numbering of older editors.
bool numberedFromOne(const std::vector<NumericKey>& keys) {
  // Relies on the ascending order: 1, 2, 3 passes, while a gap (1, 3) or a repeated value (1, 1)
  // fails at the second key.
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].value != static_cast<long long>(i) + 1) return false;
  return !keys.empty();
}

// Follows the renumbering of the states: "3" becomes "2", and "0" stays "0" instead of going
// negative. Text that is no number is kept.
std::string shiftedCurrentState(const std::string& currentState) {
  auto current = text::parseWholeNumber(currentState);
  if (!current) return currentState;
  return std::to_string(std::max(*current - 1, 0LL));
}

void resetElementTree(Json& element) {
  if (!element.is_object()) return;
  StateHelpers::resetLocalFeedbackStartupState(element);
  // Looked up only after the reset above, which may add keys to the element and so move its
  // members.
  if (Json* children = doc::member(element, "children"); children && children->is_array())
    for (Json& child : *children) resetElementTree(child);
}

}  // namespace

bool StateHelpers::isNumericKey(const std::string& key) {
  return key != kAllStates && text::parseWholeNumber(key).has_value();
}

std::string StateHelpers::firstStyleStateKey(const Json& states) {
  if (!states.is_object() || states.empty() || hasKey(states, "0")) return "0";
  auto numeric = numericKeysByValue(states);
  if (!numeric.empty()) return numeric.front().key;
  return states.begin().key();
}

void StateHelpers::setTextInAllStates(Json& element, const std::string& text) {
  Json* states = doc::member(element, "states");
  if (!states || !states->is_object()) return;
  for (auto& [key, style] : states->items()) {
    if (key == kAllStates || !style.is_object()) continue;
    // Adds to the style, not to the object being iterated, so the loop stays valid.
    doc::set(style, "text", text);
  }
}

// The first state decides, not the current one, so an element keeps its place in the stack when
// its state changes.
long long StateHelpers::zIndex(const Json& element) {
  const Json& states = doc::objectOrEmpty(doc::member(element, "states"));
  const Json* style = doc::member(states, firstStyleStateKey(states));
  if (style && !style->is_object()) return 0;
  const Json* z = doc::member(style, "z-index");
  if (!z) return 0;
  // Read in place when it is text: this runs for every element every frame.
  if (z->is_string()) return text::parseWholeNumber(z->get_ref<const std::string&>()).value_or(0);
  return text::parseWholeNumber(doc::text(*z)).value_or(0);
}

double StateHelpers::parsePx(const Json* value, double fallback) { return doc::pxNumber(value, fallback); }

double StateHelpers::styleFontLogicalPx(const Json& style) {
  constexpr double kDefaultFontSize = 14;
  std::string size = text::toLower(doc::trimmedText(doc::member(style, "font-size")));
  if (size.empty()) return kDefaultFontSize;
  // The second trim is for a space before the unit: "18 PX" is lowered to "18 px", cut to "18 "
  // and read as 18.
  if (text::endsWith(size, "px")) size = text::trim(size.substr(0, size.size() - 2));
  return text::parseReal(size).value_or(kDefaultFontSize);
}

bool StateHelpers::wsValueLooksNumeric(const std::string& value) {
  std::string trimmed = text::trim(value);
  if (trimmed.empty()) return false;
  return text::parseReal(text::replaceAll(trimmed, "px", "")).has_value();
}

long long StateHelpers::sliderDelayFbMs(const Json& slider) {
  const Json& states = doc::objectOrEmpty(doc::member(slider, "states"));
  const Json& track = doc::objectOrEmpty(doc::member(states, sliderTrackSplitStateKeys(states).first));
  return doc::integerText(doc::member(track, "delay_fb"), 0);
}

std::pair<std::string, std::string> StateHelpers::sliderTrackSplitStateKeys(const Json& states) {
  // The order matters when both pairs exist: keys 0, 1, 2 give track "0" and fill "1". Without
  // either pair the two lowest numbers serve, so 3, 5, 9 give "3" and "5".
  if (hasKey(states, "0") && hasKey(states, "1")) return {"0", "1"};
  if (hasKey(states, "1") && hasKey(states, "2")) return {"1", "2"};
  auto numeric = numericKeysByValue(states);
  // Keys are returned in their plain decimal spelling ("07" becomes "7").
  if (numeric.size() >= 2) return {std::to_string(numeric[0].value), std::to_string(numeric[1].value)};
  // A lone numeric state serves as both track and fill.
  if (numeric.size() == 1) return {std::to_string(numeric[0].value), std::to_string(numeric[0].value)};
  return {"0", "1"};
}

bool StateHelpers::hasLegacyStateNumbering(const Json& states) {
  // Names such as "All States" do not count against the numbering. Renumbered states contain "0",
  // so a second migration leaves them alone.
  return states.is_object() && !states.empty() && !hasKey(states, "0") && numberedFromOne(numericKeysByValue(states));
}

std::pair<std::string, Json> StateHelpers::migrateLegacyStates(const Json& states, const std::string& currentState) {
  return migrateLegacyStates(Json(states), currentState);
}

std::pair<std::string, Json> StateHelpers::migrateLegacyStates(Json&& states, const std::string& currentState) {
  if (!hasLegacyStateNumbering(states)) return {currentState, std::move(states)};
  Json renumbered = Json::object();
  // Filling a new object keeps the document order and lets no shifted key overwrite a state still
  // to be moved. States "1", "2", "All States" with current "2" become "0", "1", "All States" with
  // current "1".
  for (auto& [key, style] : states.items()) {
    if (isNumericKey(key))
      doc::set(renumbered, std::to_string(*text::parseWholeNumber(key) - 1), std::move(style));
    else
      doc::set(renumbered, key, std::move(style));
  }
  return {shiftedCurrentState(currentState), std::move(renumbered)};
}

void StateHelpers::resetLocalFeedbackStartupState(Json& element) {
  if (!element.is_object()) return;
  // Read everything first: adding keys may move the element's members.
  const Json& attributes = doc::objectOrEmpty(doc::member(element, "attributes"));
  // An element that names no feedback type counts as "Local" and is reset too.
  const bool localFeedback = doc::textIfPresent(doc::member(attributes, "Type Feedback")).value_or("Local") == "Local";
  const bool isSlider = doc::text(doc::member(element, "type")) == "slider" ||
                        doc::text(doc::member(attributes, "Type")) == "Slider";
  if (!localFeedback || !hasKey(doc::objectOrEmpty(doc::member(element, "states")), "0")) return;
  doc::set(element, "current_state", "0");
  // Sliders keep their position; only their look returns to rest.
  if (isSlider) return;
  // Fetched again because setting "current_state" may have moved the members and left the earlier
  // reference stale; the object is created when the element has none.
  Json* attributesNow = doc::member(element, "attributes");
  doc::set(attributesNow ? *attributesNow : doc::set(element, "attributes", Json::object()), "Value", "0");
}

void StateHelpers::resetLocalFeedbackStatesOnPage(Json& page) {
  Json* elements = doc::member(page, "elements");
  if (!elements || !elements->is_array()) return;
  for (Json& element : *elements) resetElementTree(element);
}

void StateHelpers::resetLocalFeedbackStatesInProject(Json& project) {
  Json* pages = doc::member(project, "pages");
  if (!pages || !pages->is_array()) return;
  for (Json& page : *pages)
    if (page.is_object()) resetLocalFeedbackStatesOnPage(page);
}

}  // namespace qen
