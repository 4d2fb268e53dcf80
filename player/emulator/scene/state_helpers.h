#pragma once

#include <string>
#include <utility>

#include "core/document.h"

namespace qen {

// Stateless operations on the document's element objects. They change only
// the objects they are given and never fail: bad input gives the default.
class StateHelpers {
 public:
  // "0" for empty states or when "0" exists; else the smallest numeric key as
  // written; else the first key in document order.
  static std::string firstStyleStateKey(const Json& states);

  // Writes `text` as "text" into every object state except "All States".
  static void setTextInAllStates(Json& element, const std::string& text);

  // z-index of the first style state (0 on any failure).
  static long long zIndex(const Json& element);

  // Every "px" removed, trimmed, read as a real; `fallback` when absent/unreadable.
  static double parsePx(const Json* value, double fallback = 0);

  // "font-size" of a style: trailing "px" (any case) cut off; 14 by default.
  static double styleFontLogicalPx(const Json& style);

  static bool wsValueLooksNumeric(const std::string& text);

  // "delay_fb" of the slider's track state, in ms (0 when absent/unreadable).
  static long long sliderDelayFbMs(const Json& slider);

  // (track state, fill state) of a slider.
  static std::pair<std::string, std::string> sliderTrackSplitStateKeys(const Json& states);

  // True for a key that reads as a whole number ("All States" never does).
  static bool isNumericKey(const std::string& key);

  // Renumbers states written from "1" to start at "0" (see the loader).
  // Returns (current state, states); unchanged input when the rule does not apply.
  static std::pair<std::string, Json> migrateLegacyStates(const Json& states, const std::string& currentState);
  static std::pair<std::string, Json> migrateLegacyStates(Json&& states, const std::string& currentState);
  // Whether migrateLegacyStates would renumber `states` (callers skip copying
  // states that stay as they are).
  static bool hasLegacyStateNumbering(const Json& states);

  // Puts an element with "Local" feedback into its rest state.
  static void resetLocalFeedbackStartupState(Json& element);
  static void resetLocalFeedbackStatesOnPage(Json& page);
  static void resetLocalFeedbackStatesInProject(Json& project);
};

}  // namespace qen
