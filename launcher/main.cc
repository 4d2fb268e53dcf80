#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "build_version.h"

#include "my_application.h"
#include "player_main.h"

int main(int argc, char** argv) {
  // Answered before any window or display is touched.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("qen_r_player %s (%s)\n", QEN_PACKAGE_VERSION, QEN_SOURCE_REVISION);
      return 0;
    }
  }
  // Every thread that allocates would otherwise get a heap of its own (up to
  // eight per core), each keeping its freed memory; the player's few worker
  // threads share one beside the main thread's (about 1 MiB less at the first page).
  mallopt(M_ARENA_MAX, 2);
  // The player draws with Cairo only. Without this the toolkit probes OpenGL
  // while it opens the display, which loads the whole software renderer
  // (about 30 MB and a good part of the start-up time) for nothing.
  g_setenv("GDK_GL", "disable", FALSE);
  // The dark look from the first style lookup on: choosing it later makes
  // the toolkit parse its theme twice.
  g_setenv("GTK_THEME", "Adwaita:dark", FALSE);
  g_autoptr(MyApplication) app = my_application_new();
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The toolkit reports 0 once its loop ran; the player may have failed to start.
  return status != 0 ? status : qen_r_player_exit_status();
}
