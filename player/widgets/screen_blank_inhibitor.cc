/*
 * Asks the display system to stay awake, through a backend chosen at run time from the type of
 * GDK's display. Each backend makes its requests in its constructor, records which of them took
 * hold and undoes those in its destructor, so the lifetime of the backend object is the lifetime
 * of the effect. A backend left out of the build is replaced by a stub that is never active, which
 * keeps the `unique_ptr` members and `active` free of conditions.
 */
#include "widgets/screen_blank_inhibitor.h"

#include <gdk/gdk.h>

#include <cstring>

#include "core/log.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#endif

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include "idle-inhibit-unstable-v1-client-protocol.h"
#endif

namespace qen {

#ifdef GDK_WINDOWING_X11
// The display connection is GDK's: it outlives this object.
struct ScreenBlankInhibitor::X11 {
  explicit X11(Display* display) : _display(display) {
    int event = 0, error = 0;
    if (XScreenSaverQueryExtension(_display, &event, &error)) {
      XScreenSaverSuspend(_display, True);
      _saverSuspended = true;
    }
    // DPMS is handled apart from the screen saver, since a display may have either one. It is
    // recorded as disabled only if it was on before; if the user had it off, the destructor leaves
    // it off.
    if (DPMSQueryExtension(_display, &event, &error) && DPMSCapable(_display)) {
      CARD16 level = 0;
      BOOL enabled = False;
      if (DPMSInfo(_display, &level, &enabled) && enabled) {
        DPMSDisable(_display);
        _dpmsDisabled = true;
      }
    }
    // Xlib buffers requests; without the flush they could wait until something else is sent.
    XFlush(_display);
  }
  ~X11() {
    if (_saverSuspended) XScreenSaverSuspend(_display, False);
    if (_dpmsDisabled) DPMSEnable(_display);
    XFlush(_display);
  }
  bool active() const { return _saverSuspended || _dpmsDisabled; }

  Display* _display;
  bool _saverSuspended = false;
  bool _dpmsDisabled = false;
};
#else
struct ScreenBlankInhibitor::X11 {
  bool active() const { return false; }
};
#endif

#ifdef GDK_WINDOWING_WAYLAND
// Its own event queue, so that finding the compositor's global never
// dispatches GDK's events from inside this constructor.
struct ScreenBlankInhibitor::Wayland {
  // Each early return leaves the later pointers null, which `active` reports as false and the
  // destructor skips.
  Wayland(wl_display* display, wl_surface* surface) : _display(display) {
    _queue = wl_display_create_queue(_display);
    if (!_queue) return;
    // A new proxy inherits the queue of the one that creates it. Going through a wrapper puts the
    // registry on the private queue from the start, without changing the queue of GDK's own
    // display proxy.
    wl_display* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(_display));
    if (!wrapped) return;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), _queue);
    _registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    if (!_registry) return;
    // Static because libwayland keeps the pointer to the listener and does not copy the table.
    static const wl_registry_listener listener = {&Wayland::global, &Wayland::globalRemoved};
    wl_registry_add_listener(_registry, &listener, this);
    // Blocks until the compositor has announced its globals, so `global` has had its chance to set
    // `_manager`. A negative result means the connection failed.
    if (wl_display_roundtrip_queue(_display, _queue) < 0 || !_manager) return;
    _inhibitor = zwp_idle_inhibit_manager_v1_create_inhibitor(_manager, surface);
    wl_display_flush(_display);
  }
  // The proxies are destroyed before the queue they are attached to.
  ~Wayland() {
    if (_inhibitor) zwp_idle_inhibitor_v1_destroy(_inhibitor);
    if (_manager) zwp_idle_inhibit_manager_v1_destroy(_manager);
    if (_registry) wl_registry_destroy(_registry);
    if (_inhibitor || _manager || _registry) wl_display_flush(_display);
    if (_queue) wl_event_queue_destroy(_queue);
  }
  bool active() const { return _inhibitor != nullptr; }

  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* self = static_cast<Wayland*>(data);
    // Only the first matching global is bound; a second binding would overwrite the pointer and
    // leak the first.
    if (self->_manager || std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name) != 0) return;
    self->_manager = static_cast<zwp_idle_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
  }
  static void globalRemoved(void*, wl_registry*, uint32_t) {}

  wl_display* _display;
  wl_event_queue* _queue = nullptr;
  wl_registry* _registry = nullptr;
  zwp_idle_inhibit_manager_v1* _manager = nullptr;
  zwp_idle_inhibitor_v1* _inhibitor = nullptr;
};
#else
struct ScreenBlankInhibitor::Wayland {
  bool active() const { return false; }
};
#endif

ScreenBlankInhibitor::ScreenBlankInhibitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) _x11 = std::make_unique<X11>(GDK_DISPLAY_XDISPLAY(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // Null while the window is not realized; no Wayland backend is made then, and `active` stays
  // false.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display) && surface)
    _wayland = std::make_unique<Wayland>(gdk_wayland_display_get_wl_display(display),
                                         gdk_wayland_window_get_wl_surface(surface));
#endif
  if (active())
    log::line("[qen-r] screen blanking suspended");
  else
    log::line("[qen-r] screen blanking cannot be suspended on this display");
}

ScreenBlankInhibitor::~ScreenBlankInhibitor() {
  // Read first, because `active` is false once the backends are gone.
  const bool wasActive = active();
  _wayland.reset();
  _x11.reset();
  if (wasActive) log::line("[qen-r] screen blanking restored");
}

bool ScreenBlankInhibitor::active() const { return (_x11 && _x11->active()) || (_wayland && _wayland->active()); }

}  // namespace qen
