#pragma once

#include <mpv/client.h>
#include <mpv/render.h>

namespace qen {

// libmpv, loaded the first time a stream is played rather than when the
// program starts: it brings some 150 libraries (codecs, scripting, sound
// back ends) whose loading and relocation would otherwise delay every start
// and stay in memory for projects that show no video.
//
// The entry points the media player uses, resolved once; the library stays
// loaded for the rest of the process.
struct MpvLibrary {
  decltype(&::mpv_create) create;
  decltype(&::mpv_initialize) initialize;
  decltype(&::mpv_terminate_destroy) terminateDestroy;
  decltype(&::mpv_set_option_string) setOptionString;
  decltype(&::mpv_set_property_string) setPropertyString;
  decltype(&::mpv_get_property) getProperty;
  decltype(&::mpv_get_property_string) getPropertyString;
  decltype(&::mpv_free) free;
  decltype(&::mpv_command) command;
  decltype(&::mpv_command_async) commandAsync;
  decltype(&::mpv_wait_event) waitEvent;
  decltype(&::mpv_set_wakeup_callback) setWakeupCallback;
  decltype(&::mpv_error_string) errorString;
  decltype(&::mpv_render_context_create) renderContextCreate;
  decltype(&::mpv_render_context_free) renderContextFree;
  decltype(&::mpv_render_context_render) renderContextRender;
  decltype(&::mpv_render_context_update) renderContextUpdate;
  decltype(&::mpv_render_context_set_update_callback) renderContextSetUpdateCallback;

  // Loads the library on the first call (which blocks for tens of
  // milliseconds: call it first from a worker thread). Any thread. Throws
  // Error with the loader's text when the library or an entry is missing
  // or of another major version; a later call tries again.
  static const MpvLibrary& get();
  // Whether get() has succeeded in this process.
  static bool loaded();
};

// The library, once get() has succeeded (every other media player call comes
// after a core was made, so this never loads it).
inline const MpvLibrary& mpv() { return MpvLibrary::get(); }

}  // namespace qen
