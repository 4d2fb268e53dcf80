/*
 * Checks how settings are looked up in the environment, under QEN_R_ plus the setting's name in
 * capitals, and when the caller's default is returned instead.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <glib.h>

namespace qen {
namespace {

struct EnvCase {
  const char* value;
  long long expected;
};

class SettingsInteger : public ::testing::TestWithParam<EnvCase> {};

// The environment overrides the default; unreadable or out-of-range values
// fall back to it.
TEST_P(SettingsInteger, EnvironmentOverridesWithinRange) {
  const auto& c = GetParam();
  g_setenv("QEN_R_TEST_LIMIT", c.value, TRUE);
  EXPECT_EQ(settings::integer("test_limit", 42, 1, 1000), c.expected);
  g_unsetenv("QEN_R_TEST_LIMIT");
}

// The range is 1 to 1000 inclusive and surrounding spaces are ignored, so " 1000 " gives 1000. 0
// and 1001 give the default 42, not the nearest bound, and "12abc" is not read as 12.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsInteger,
                         ::testing::Values(EnvCase{"7", 7}, EnvCase{" 1000 ", 1000}, EnvCase{"", 42},
                                           EnvCase{"0", 42}, EnvCase{"1001", 42}, EnvCase{"12abc", 42},
                                           EnvCase{"99999999999999999999999", 42}));

TEST(Settings, UnsetGivesTheDefault) {
  g_unsetenv("QEN_R_TEST_UNSET");
  EXPECT_EQ(settings::integer("test_unset", 5, 0, 10), 5);
  EXPECT_EQ(settings::text("test_unset", "x"), "x");
  EXPECT_EQ(settings::environmentName("max_bundle_bytes"), "QEN_R_MAX_BUNDLE_BYTES");
}

}  // namespace
}  // namespace qen
