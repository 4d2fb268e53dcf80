/*
 * Turns a raw progress fraction into what a progress bar and its label need.
 */
#include "widgets/loading_progress.h"

#include <cmath>

namespace qen {

double LoadingProgress::clamp(double fraction) {
  if (std::isnan(fraction)) return 0.0;
  return fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
}

bool LoadingProgress::indeterminate(double clamped) { return clamped <= 0.0 || clamped >= 1.0; }

// 0.125 gives "13%", and 0.999 already reads "100%".
std::string LoadingProgress::percentText(double clamped) { return std::to_string(std::lround(clamped * 100.0)) + "%"; }

}  // namespace qen
