#include "emulator/native_media_player.h"

#include <mpv/client.h>
#include <mpv/render.h>

namespace qen {

void NativeMediaPlayer::stop() {
  if (!core) return;
  const char* command[] = {"stop", nullptr};
  mpv_command(core, command);
}

void NativeMediaPlayer::destroy() {
  if (output) mpv_render_context_free(output);
  output = nullptr;
  if (core) mpv_terminate_destroy(core);
  core = nullptr;
  // No libmpv thread is left to post.
  wake.reset();
}

}  // namespace qen
