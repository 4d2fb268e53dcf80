#include "emulator/media/native_media_player.h"

#include "emulator/media/mpv_library.h"

namespace qen {

void NativeMediaPlayer::stop() {
  if (!core) return;
  const char* command[] = {"stop", nullptr};
  mpv().command(core, command);
}

void NativeMediaPlayer::destroy() {
  if (output) mpv().renderContextFree(output);
  output = nullptr;
  if (core) mpv().terminateDestroy(core);
  core = nullptr;
  // No libmpv thread is left to post.
  wake.reset();
}

}  // namespace qen
