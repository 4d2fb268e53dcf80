#pragma once

typedef struct _GtkWindow GtkWindow;

namespace qen {

// The player's dark look: the toolkit's dark variant plus the colours and
// text styles of the player's own screens. Applied before the window is
// first drawn, so that its very first frame is already dark.
void applyAppTheme(GtkWindow* window);

}  // namespace qen
