// Tests that need a display (run under Xvfb).
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "core/paths.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The player's preferences, caches and uploads go to a folder of this run,
  // never to the user's own.
  gchar* home = g_dir_make_tmp("qen-gui-home-XXXXXX", nullptr);
  const std::string root = home ? home : "/tmp";
  g_free(home);
  g_setenv("HOME", root.c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (root + "/data").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), TRUE);
  int status = 0;
  if (!gtk_init_check(&argc, &argv)) {
    // Listing the tests needs no display; running them does.
    if (::testing::GTEST_FLAG(list_tests)) {
      status = RUN_ALL_TESTS();
    } else {
      fprintf(stderr, "no display: run under xvfb-run\n");
      status = 1;
    }
  } else {
    status = RUN_ALL_TESTS();
  }
  try {
    qen::paths::removeTree(root);
  } catch (...) {
  }
  return status;
}
