/*
 * Feeds a table of raw progress values through clamp and checks the bar mode and percent text
 * computed from the clamped value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "widgets/loading_progress.h"

using namespace qen;

struct ProgressCase {
  double given;
  bool indeterminate;
  const char* percent;
};

class LoadingProgressCases : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(LoadingProgressCases, BarAndPercent) {
  const auto& c = GetParam();
  double value = LoadingProgress::clamp(c.given);
  EXPECT_EQ(LoadingProgress::indeterminate(value), c.indeterminate) << c.given;
  EXPECT_EQ(LoadingProgress::percentText(value), c.percent) << c.given;
}

// Both ends count as indeterminate once clamped: 1.5 behaves as 1.0, while -0.2 and NAN behave as
// 0.0. The pair 0.004 and 0.005 pins the rounding, 0% against 1%.
INSTANTIATE_TEST_SUITE_P(Cases, LoadingProgressCases,
                         ::testing::Values(ProgressCase{0.0, true, "0%"}, ProgressCase{1.0, true, "100%"},
                                           ProgressCase{1.5, true, "100%"}, ProgressCase{-0.2, true, "0%"},
                                           ProgressCase{0.004, false, "0%"}, ProgressCase{0.005, false, "1%"},
                                           ProgressCase{0.5, false, "50%"}, ProgressCase{0.995, false, "100%"},
                                           ProgressCase{0.6, false, "60%"}, ProgressCase{NAN, true, "0%"}));
