#pragma once

#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace qen {

// The player's entry: the launcher hands it the application window and the
// command-line arguments after the program name.
void playerMain(GtkWindow* window, std::vector<std::string> args);

}  // namespace qen

// The same entry with C linkage, for the launcher.
extern "C" void qen_r_player_main(GtkWindow* window, int argc, const char* const* argv);
