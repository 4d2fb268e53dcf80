#pragma once

// An emulator screen in a real window under Xvfb, driven by synthesised GDK
// events through gtk_main_do_event (the path real input takes), and the
// messages a control-sim received, read back from its log.

#include <gtk/gtk.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/document.h"
#include "emulator/scene/document_element_index.h"
#include "screens/emulator_screen.h"
#include "support/canvas_harness.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen::testing {

class ShownScreen {
 public:
  // A window at 0,0 of exactly width x height (no window manager runs under
  // Xvfb), showing the screen once its first page is drawn.
  ShownScreen(const Json& document, int width, int height) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    screen = std::make_unique<EmulatorScreen>(document);
    gtk_container_add(GTK_CONTAINER(window), screen->widget());
    gtk_widget_show_all(window);
    runUntil([&] { return screen->canvas().currentPage().has_value() && !screen->canvas().loadingImages(); });
    settle();
  }
  ~ShownScreen() {
    screen.reset();
    gtk_widget_destroy(window);
  }

  // Lets pending frames draw.
  void settle(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      gdk_display_sync(gdk_display_get_default());
      runUntil([] { return false; }, 30);
    }
  }

  void touch(GdkEventType type, double x, double y, uintptr_t finger) {
    GdkEvent* event = gdk_event_new(type);
    event->touch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(screen->widget())));
    event->touch.x = x;
    event->touch.y = y;
    event->touch.x_root = x;
    event->touch.y_root = y;
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.time = GDK_CURRENT_TIME;
    _deliver(event);
  }
  void tap(double x, double y, uintptr_t finger = 1) {
    touch(GDK_TOUCH_BEGIN, x, y, finger);
    touch(GDK_TOUCH_END, x, y, finger);
  }

  Json& element(const std::string& id) {
    for (Json& page : screen->document()["pages"]) {
      Json* found = nullptr;
      DocumentElementIndex::walkElements(page, [&](Json& e) {
        if (!found && doc::text(doc::member(e, "id")) == id) found = &e;
      });
      if (found) return *found;
    }
    throw std::runtime_error("no element " + id);
  }
  std::string state(const std::string& id) { return doc::text(doc::member(element(id), "current_state")); }
  std::string value(const std::string& id) {
    return doc::text(doc::member(doc::member(element(id), "attributes"), "Value"));
  }

  // A pixel of what the screen shows (the canvas's picture, which the window
  // presents unscaled when the window has the canvas's size).
  Rgb pixel(int x, int y) {
    settle(2);
    screen->canvas().renderFrame();
    cairo_surface_t* s = screen->canvas().backing();
    if (!s) return Rgb{0, 0, 0};  // nothing painted yet: the black behind the screen
    cairo_surface_flush(s);
    auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                  static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
    uint32_t v = row[x];
    return Rgb{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
  }

  GtkWidget* window = nullptr;
  std::unique_ptr<EmulatorScreen> screen;

 private:
  void _deliver(GdkEvent* event) {
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
};

// The document, talking to a control system on 127.0.0.1:port.
inline Json linkedTo(Json document, int port) {
  document["websocket_ip"] = "127.0.0.1";
  document["websocket_port"] = std::to_string(port);
  return document;
}

// Every message a control-sim logged, in the order received.
inline std::vector<Json> loggedMessages(const std::string& logPath) {
  std::vector<Json> out;
  std::istringstream lines(readFile(logPath));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

inline std::vector<Json> loggedWithAction(const std::string& logPath, const std::string& action) {
  std::vector<Json> out;
  for (Json& m : loggedMessages(logPath))
    if (m.is_object() && doc::text(doc::member(m, "action")) == action) out.push_back(std::move(m));
  return out;
}

}  // namespace qen::testing
