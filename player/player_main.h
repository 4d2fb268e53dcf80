#pragma once

#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace qen {

// The player's entry: the launcher hands it its window, not yet shown, and
// the command-line arguments after the program name. The window is shown
// only when this process is the one player; a second start hands its project
// path to the running player and closes the window unseen.
void playerMain(GtkWindow* window, std::vector<std::string> args);

// The process's exit status as the player decided it (0 unless start-up failed).
int playerExitStatus();

}  // namespace qen

// The same with C linkage, for the launcher.
extern "C" void qen_r_player_main(GtkWindow* window, int argc, const char* const* argv);
extern "C" int qen_r_player_exit_status();
