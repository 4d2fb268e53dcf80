#include "services/platform/media_player_setup.h"

#include <clocale>

namespace qen {

namespace {
bool gReady = false;
}

void ensureMediaPlayer() {
  if (gReady) return;
  // The media library reads numbers with the C locale's decimal point; GTK
  // may have switched LC_NUMERIC to the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  gReady = true;
}

bool mediaPlayerReady() { return gReady; }

}  // namespace qen
