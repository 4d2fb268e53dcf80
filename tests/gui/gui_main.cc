// Tests that need a display (run under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    // Listing the tests needs no display; running them does.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
