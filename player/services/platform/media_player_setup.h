#pragma once

namespace qen {

// One-time set-up of the media player that stream elements use. Every call
// after the first returns at once.
void ensureMediaPlayer();
bool mediaPlayerReady();

}  // namespace qen
