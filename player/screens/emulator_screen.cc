#include "screens/emulator_screen.h"

#include <algorithm>
#include <cmath>

#include "core/awaitables.h"
#include "core/log.h"
#include "core/settings.h"
#include "emulator/live/owned_run.h"
#include "emulator/live/project_web_socket_config.h"

namespace qen {

namespace {

int closingLinks = 0;

VeskWebSocket::Options linkOptions() {
  VeskWebSocket::Options options;
  // How soon a control system that stops answering (a frozen process, a
  // pulled cable) counts as lost; the reconnect interval itself is fixed.
  options.pingIntervalS = static_cast<unsigned>(settings::integer("control_link_ping_interval_s", 5, 1, 3600));
  options.pongTimeoutMs =
      static_cast<unsigned>(settings::integer("control_link_pong_timeout_ms", 10000, 500, 3600000));
  // How long reading and applying values may go on before drawing gets its turn.
  options.readSliceMs = static_cast<unsigned>(settings::integer("control_link_read_slice_ms", 8, 1, 1000));
  return options;
}

// Owns the link of a closed screen until its polite close has ended.
Task<void> closeLink(std::unique_ptr<VeskWebSocket> link) {
  ++closingLinks;
  auto close = link->dispose();
  co_await std::move(close);
  link.reset();
  --closingLinks;
}

// The pixels a draw can change (every pixel its clip touches), or none
// when the clip is no list of rectangles.
CairoRegionPtr clipRegion(cairo_t* cr) {
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clip);
    return nullptr;
  }
  CairoRegionPtr region(cairo_region_create());
  for (int i = 0; i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    const int x0 = static_cast<int>(std::floor(r.x)), y0 = static_cast<int>(std::floor(r.y));
    const cairo_rectangle_int_t touched{x0, y0, static_cast<int>(std::ceil(r.x + r.width)) - x0,
                                        static_cast<int>(std::ceil(r.y + r.height)) - y0};
    if (touched.width > 0 && touched.height > 0) cairo_region_union_rectangle(region.get(), &touched);
  }
  cairo_rectangle_list_destroy(clip);
  return region;
}

}  // namespace

int EmulatorScreen::linksClosing() { return closingLinks; }

EmulatorScreen::EmulatorScreen(ProjectDocument document, std::function<void()> onSwitchProject)
    // The screen's own tree: actions change it, never a document the caller
    // keeps. (A copy is made as a tree, not through its text: paths in it
    // may be any bytes.)
    : _document(std::move(document)), _onSwitchProject(std::move(onSwitchProject)) {
  _area = gtk_drawing_area_new();
  g_object_ref_sink(_area);
  gtk_widget_set_can_focus(_area, TRUE);
  gtk_widget_add_events(_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_TOUCH_MASK | GDK_KEY_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  GtkWidget* area = _area;

  // Any number of redraw requests within one frame end in one redraw: GTK
  // merges queued draws and paints them from the frame clock.
  _runner = std::make_unique<ActionRunner>(
      // Through the canvas, which then knows that a frame shows more than new video pictures.
      _document, _registry, nullptr,
      [this, area] {
        if (_canvas)
          _canvas->requestRedraw();
        else
          gtk_widget_queue_draw(area);
      },
      [this](std::string reference, bool pushHistory) { return _loadPageAndWait(std::move(reference), pushHistory); },
      [this](std::string reference) { return _showSubpageAndWait(std::move(reference)); },
      [this](std::string reference) { _hideSubpage(std::move(reference)); });
  _canvas = std::make_unique<EmulatorCanvas>(
      _document, *_runner,
      [this](const std::string& pageId, const std::string& elementId, std::function<void()> refresh, Json* element) {
        _registry.registerElement(pageId, elementId, std::move(refresh), element);
      },
      [this] {
        _registry.clear();
        if (_onPageChanged) _onPageChanged();
      });
  _canvas->navigator().setSubpageHiddenHandler([this](const std::string& id) { _registry.purgePage(id); });
  // A run whose last step changes page hands its completion on to the
  // change; before the first frame it waits for the change as usual.
  _runner->setHandOffs(
      [this](const std::string& reference, bool pushHistory, std::shared_ptr<RunCompletion> completion) {
        if (!_canvas->firstFrameDrawn()) return false;
        _canvas->navigator().continueWithPageChange(reference, pushHistory, std::move(completion));
        return true;
      },
      [this](const std::string& reference, std::shared_ptr<RunCompletion> completion) {
        if (!_canvas->firstFrameDrawn()) return false;
        _canvas->navigator().continueWithSubpageShow(reference, std::move(completion));
        return true;
      });
  _canvas->setInvalidateHandler([area] { gtk_widget_queue_draw(area); });
  // A new video picture: only its element's area is drawn and shown again.
  _canvas->setInvalidateAreaHandler([area](const cairo_rectangle_int_t& r) {
    gtk_widget_queue_draw_area(area, r.x, r.y, r.width, r.height);
  });
  _canvas->setFrameWidget(_area);
  _canvas->setBackingFactory([area](int width, int height) {
    GdkWindow* window = gtk_widget_get_window(area);
    if (!window) return CairoSurfacePtr();
    return CairoSurfacePtr(gdk_window_create_similar_image_surface(window, CAIRO_FORMAT_RGB24, width, height, 1));
  });
  _screensaver = std::make_unique<ScreensaverController>(_document, *_runner);

  _link = std::make_unique<VeskWebSocket>(ProjectWebSocketConfig::hostFromProject(_document),
                                          ProjectWebSocketConfig::portFromProject(_document), linkOptions());
  _runner->attachLink(_link.get());
  _screensaver->attachLink(_link.get());
  _link->onMessage = [this](Json& message) { _runner->acceptWsMessage(std::move(message)); };
  _link->onConnected = [this] { _onLinkConnected(); };

  g_signal_connect(_area, "draw", G_CALLBACK(&EmulatorScreen::_onDraw), this);
  g_signal_connect(_area, "size-allocate", G_CALLBACK(&EmulatorScreen::_onSizeAllocate), this);
  g_signal_connect(_area, "button-press-event", G_CALLBACK(&EmulatorScreen::_onButton), this);
  g_signal_connect(_area, "button-release-event", G_CALLBACK(&EmulatorScreen::_onButton), this);
  g_signal_connect(_area, "motion-notify-event", G_CALLBACK(&EmulatorScreen::_onMotion), this);
  g_signal_connect(_area, "touch-event", G_CALLBACK(&EmulatorScreen::_onTouch), this);
  g_signal_connect(_area, "scroll-event", G_CALLBACK(&EmulatorScreen::_onScroll), this);
  g_signal_connect(_area, "key-press-event", G_CALLBACK(&EmulatorScreen::_onKey), this);

  // Connecting goes on in the background.
  _link->connect();
  _tasks.spawn(_startScreensaver(), "[qen-r] screensaver start: ");
}

EmulatorScreen::~EmulatorScreen() {
  g_signal_handlers_disconnect_by_data(_area, this);
  _tasks.cancelAll();
  _firstFrameWake.reset();
  _screensaver->dispose();
  _runner->dispose();
  // Nothing reaches the screen from the link any more; its close goes on
  // without the screen.
  _runner->attachLink(nullptr);
  _screensaver->attachLink(nullptr);
  _link->onMessage = nullptr;
  _link->onConnected = nullptr;
  spawn(closeLink(std::move(_link)), "[WS] control link close: ");

  _screensaver.reset();
  _canvas.reset();
  _runner.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(_area)) gtk_container_remove(GTK_CONTAINER(parent), _area);
  g_object_unref(_area);
}

// ---------------------------------------------------------------- navigation for the runner
//
// Before the canvas has drawn its first frame there is no page to change:
// a request waits for that frame and then runs on its own, its failure
// logged (the runner's run has gone on meanwhile).

Task<void> EmulatorScreen::_loadPageAndWait(std::string reference, bool pushHistory) {
  if (_canvas->firstFrameDrawn()) return _canvas->loadPage(std::move(reference), pushHistory);
  EmulatorCanvas* canvas = _canvas.get();
  return _deferred([canvas, reference, pushHistory] { return canvas->loadPage(reference, pushHistory); },
                   "[qen-r] page change " + reference + ": ");
}

Task<void> EmulatorScreen::_showSubpageAndWait(std::string reference) {
  if (_canvas->firstFrameDrawn()) return _canvas->showSubpage(std::move(reference));
  EmulatorCanvas* canvas = _canvas.get();
  return _deferred([canvas, reference] { return canvas->showSubpage(reference); },
                   "[qen-r] sub-page show " + reference + ": ");
}

void EmulatorScreen::_hideSubpage(std::string reference) {
  EmulatorCanvas* canvas = _canvas.get();
  const std::string what = "[qen-r] sub-page hide " + reference + ": ";
  if (_canvas->firstFrameDrawn()) {
    _tasks.spawn(canvas->hideSubpage(std::move(reference)), what);
    return;
  }
  _tasks.spawn(_deferred([canvas, reference] { return canvas->hideSubpage(reference); }, what), what);
}

Task<void> EmulatorScreen::_deferred(std::function<Task<void>()> operation, std::string what) {
  auto body = [](EmulatorScreen* self, std::function<Task<void>()> op, std::string label) -> Task<void> {
    auto shown = self->_canvasShown();
    co_await std::move(shown);
    try {
      auto run = op();
      co_await std::move(run);
    } catch (const std::exception& e) {
      log::error(label, e);
    }
  };
  // A task of the screen: it ends with the screen, canvas and all.
  return awaitRunIn(_tasks, _life.watch(), body(this, std::move(operation), std::move(what)));
}

Task<void> EmulatorScreen::_canvasShown() {
  if (_canvas->firstFrameDrawn()) co_return;
  auto completion = std::make_shared<RunCompletion>();
  _firstFrameWaiters.push_back(completion);
  RunCompletionAwaiter waiting(completion);
  co_await waiting;
}

gboolean EmulatorScreen::_wakeFirstFrameWaiters(gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  self->_firstFrameWake.release();
  auto waiters = std::move(self->_firstFrameWaiters);
  self->_firstFrameWaiters.clear();
  Alive alive = self->_life.watch();
  for (auto& waiter : waiters) {
    if (!alive) break;
    waiter->finish();
  }
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- link and screensaver

void EmulatorScreen::_onLinkConnected() {
  // Every attempt asks for every value again: the control system may have
  // changed anything while the link was down.
  _runner->requestPageStatesForPage("project_start");
  _tasks.spawn(_requestCurrentPageStates(), "[WS] page states: ");
}

Task<void> EmulatorScreen::_requestCurrentPageStates() {
  co_await afterNextFrame(_area);
  if (const auto& page = _canvas->currentPage()) _runner->requestPageStatesForPage(*page);
}

Task<void> EmulatorScreen::_startScreensaver() {
  auto shown = _canvasShown();
  co_await std::move(shown);
  co_await afterNextFrame(_area);
  _screensaver->scheduleRestart();
}

// ---------------------------------------------------------------- GTK events

gboolean EmulatorScreen::_onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  ++self->_framesDrawn;
  // A frame shown only where new video pictures asked keeps the scene.
  const CairoRegionPtr shown = clipRegion(cr);
  self->_canvas->renderFrame(shown.get());
  self->_canvas->present(cr);
  self->_showDamageOutside(cr);
  // Waits for the first frame end after it, outside the drawing.
  if (self->_canvas->firstFrameDrawn() && !self->_firstFrameWaiters.empty() && !self->_firstFrameWake)
    self->_firstFrameWake = SourceId(
        g_idle_add_full(G_PRIORITY_DEFAULT, &EmulatorScreen::_wakeFirstFrameWaiters, self, nullptr));
  return TRUE;
}

// When only part of the view was drawn (one element's area), a frame that
// also changed pixels elsewhere shows those in the next one.
void EmulatorScreen::_showDamageOutside(cairo_t* cr) {
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  if (clip->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(clip);
    return;  // no clip to compare with: everything was drawn
  }
  cairo_region_t* drawn = cairo_region_create();
  for (int i = 0; i < clip->num_rectangles; ++i) {
    const cairo_rectangle_t& r = clip->rectangles[i];
    const cairo_rectangle_int_t whole{static_cast<int>(std::ceil(r.x)), static_cast<int>(std::ceil(r.y)),
                                      static_cast<int>(std::floor(r.x + r.width) - std::ceil(r.x)),
                                      static_cast<int>(std::floor(r.y + r.height) - std::ceil(r.y))};
    if (whole.width > 0 && whole.height > 0) cairo_region_union_rectangle(drawn, &whole);
  }
  cairo_rectangle_list_destroy(clip);
  for (const auto& damage : _canvas->lastDamage())
    if (cairo_region_contains_rectangle(drawn, &damage) != CAIRO_REGION_OVERLAP_IN)
      gtk_widget_queue_draw_area(_area, damage.x, damage.y, damage.width, damage.height);
  cairo_region_destroy(drawn);
}

void EmulatorScreen::_onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  static_cast<EmulatorScreen*>(data)->_canvas->setViewport(allocation->width, allocation->height);
}

gboolean EmulatorScreen::_onButton(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  // Touches arrive as touch events; the pointer events GTK emulates from them
  // would press a second time.
  if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(event))) return TRUE;
  self->_activity();
  long pointer = -static_cast<long>(event->button);
  if (event->type == GDK_BUTTON_PRESS) {
    gtk_widget_grab_focus(widget);
    self->_canvas->pointerDown(pointer, event->x, event->y, EmulatorCanvas::PointerKind::mouse,
                               static_cast<int>(event->button));
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->_canvas->pointerUp(pointer);
  }
  return TRUE;
}

gboolean EmulatorScreen::_onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(event))) return FALSE;
  // A hovering mouse is no activity; a drag is.
  const guint buttons[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK};
  bool held = false;
  for (guint i = 0; i < 3; ++i) {
    if (!(event->state & buttons[i])) continue;
    held = true;
    self->_canvas->pointerMove(-static_cast<long>(i + 1), event->x, event->y);
  }
  if (held) self->_activity();
  return FALSE;
}

gboolean EmulatorScreen::_onTouch(GtkWidget*, GdkEventTouch* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  auto pointer = static_cast<long>(reinterpret_cast<uintptr_t>(event->sequence));
  self->_activity();
  switch (event->type) {
    case GDK_TOUCH_BEGIN:
      self->_canvas->pointerDown(pointer, event->x, event->y, EmulatorCanvas::PointerKind::touch, 0);
      break;
    case GDK_TOUCH_UPDATE:
      self->_canvas->pointerMove(pointer, event->x, event->y);
      break;
    case GDK_TOUCH_END:
      self->_canvas->pointerUp(pointer);
      break;
    case GDK_TOUCH_CANCEL:
      self->_canvas->pointerCancel(pointer);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean EmulatorScreen::_onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  // A wheel click or a trackpad's unit of travel moves a list this far.
  constexpr double kUnitsPerStep = 60;
  double dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_LEFT: dx = -1; break;
    case GDK_SCROLL_RIGHT: dx = 1; break;
    case GDK_SCROLL_SMOOTH:
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
      break;
  }
  if (!std::isfinite(dx) || !std::isfinite(dy)) return TRUE;
  dx = std::clamp(dx, -100.0, 100.0) * kUnitsPerStep;
  dy = std::clamp(dy, -100.0, 100.0) * kUnitsPerStep;
  self->_activity();
  self->_canvas->scrollBy(event->x, event->y, dx, dy);
  return TRUE;
}

gboolean EmulatorScreen::_onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<EmulatorScreen*>(data);
  if (event->keyval != GDK_KEY_F3) return FALSE;  // no other key is bound
  if (self->_onSwitchProject) self->_onSwitchProject();
  return TRUE;
}

void EmulatorScreen::_activity() {
  // The touch reaches the element under it as well: nothing is swallowed.
  _screensaver->onUserActivity();
  if (_onActivity) _onActivity();
}

}  // namespace qen
