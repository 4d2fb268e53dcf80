#include "my_application.h"
#include "player_main.h"

int main(int argc, char** argv) {
  g_autoptr(MyApplication) app = my_application_new();
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The toolkit reports 0 once its loop ran; the player may have failed to start.
  return status != 0 ? status : qen_r_player_exit_status();
}
