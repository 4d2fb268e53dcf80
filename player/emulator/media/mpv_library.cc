/*
 * Loads libmpv with dlopen on first use and fills a table of its entry points, which get() hands
 * out from then on. The table is published through an atomic pointer only once it is complete, so
 * a caller sees either nothing or a full table. A failed load publishes nothing and reaches the
 * caller as an Error.
 */
#include "emulator/media/mpv_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/error.h"

// The build names the library it found; other builds of these sources
// (tools that compile them on their own) get the one of this platform.
#ifndef QEN_MPV_SONAME
#define QEN_MPV_SONAME "libmpv.so.2"
#endif

namespace qen {

namespace {

std::mutex gLoading;
std::atomic<const MpvLibrary*> gLibrary{nullptr};

template <class F>
void resolve(void* handle, F& entry, const char* name) {
  // F is deduced from the variable being filled, so the cast gives the type declared in libmpv's
  // own headers.
  entry = reinterpret_cast<F>(dlsym(handle, name));
  if (!entry) throw Error(std::string("the media library has no ") + name);
}

const MpvLibrary* load() {
  // RTLD_LOCAL: its many libraries' symbols stay out of the player's own look-ups.
  void* handle = dlopen(QEN_MPV_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message when read and may return null, so it is called once.
    const char* why = dlerror();
    throw Error(std::string("the media library could not be loaded: ") + (why ? why : QEN_MPV_SONAME));
  }
  auto* library = new MpvLibrary();  // never freed: the library is never unloaded
  try {
    decltype(&::mpv_client_api_version) version = nullptr;
    resolve(handle, version, "mpv_client_api_version");
    // The major version sits above the low 16 bits: 2.1 is 0x20001 and 2.3 is 0x20003, both giving
    // 2, so minor differences pass.
    if ((version() >> 16) != (MPV_CLIENT_API_VERSION >> 16))
      throw Error("the media library " QEN_MPV_SONAME " has another interface version");
    resolve(handle, library->create, "mpv_create");
    resolve(handle, library->initialize, "mpv_initialize");
    resolve(handle, library->terminateDestroy, "mpv_terminate_destroy");
    resolve(handle, library->setOptionString, "mpv_set_option_string");
    resolve(handle, library->setPropertyString, "mpv_set_property_string");
    resolve(handle, library->getProperty, "mpv_get_property");
    resolve(handle, library->getPropertyString, "mpv_get_property_string");
    resolve(handle, library->free, "mpv_free");
    resolve(handle, library->command, "mpv_command");
    resolve(handle, library->commandAsync, "mpv_command_async");
    resolve(handle, library->waitEvent, "mpv_wait_event");
    resolve(handle, library->setWakeupCallback, "mpv_set_wakeup_callback");
    resolve(handle, library->errorString, "mpv_error_string");
    resolve(handle, library->renderContextCreate, "mpv_render_context_create");
    resolve(handle, library->renderContextFree, "mpv_render_context_free");
    resolve(handle, library->renderContextRender, "mpv_render_context_render");
    resolve(handle, library->renderContextUpdate, "mpv_render_context_update");
    resolve(handle, library->renderContextSetUpdateCallback, "mpv_render_context_set_update_callback");
  } catch (...) {
    // Nothing has been published yet, so both are undone here and a later get() starts again from
    // dlopen.
    delete library;
    dlclose(handle);
    throw;
  }
  return library;
}

}  // namespace

const MpvLibrary& MpvLibrary::get() {
  // Acquire pairs with the release store below: the table's fields are visible before its pointer
  // is used without the lock.
  if (const MpvLibrary* library = gLibrary.load(std::memory_order_acquire)) return *library;
  std::lock_guard<std::mutex> hold(gLoading);
  // Checked again under the lock, as another thread may have finished loading while this one
  // waited.
  if (!gLibrary.load(std::memory_order_relaxed)) gLibrary.store(load(), std::memory_order_release);
  return *gLibrary.load(std::memory_order_relaxed);
}

bool MpvLibrary::loaded() { return gLibrary.load(std::memory_order_acquire) != nullptr; }

}  // namespace qen
