#pragma once

#include <string>

namespace qen {

// How the loading dialog shows a progress value.
struct LoadingProgress {
  // Clamped to 0..1 (a value that is no number counts as 0).
  static double clamp(double fraction);
  // At exactly 0 or 1 the bar moves on its own instead of showing the value.
  static bool indeterminate(double clamped);
  // The value in whole percent, halves away from zero: "0%" .. "100%".
  static std::string percentText(double clamped);
};

}  // namespace qen
