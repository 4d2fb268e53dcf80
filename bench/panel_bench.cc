// The shown project under load, through the emulator screen in a real window
// (run under Xvfb: xvfb-run -a -s '-screen 0 1920x1200x24' panel_bench).
//
// 1. Control-link values: single-form "update" messages handed to the screen
//    the way its control link hands them over, cycling over the LinkIDs of a
//    page of bound buttons, fed in slices between main-loop turns as a busy
//    link would deliver them. Prints updates per second and the frames drawn
//    against the frames the clock offered.
// 2. Touch to wire: a synthesised touch on a button whose press list sends a
//    value, timed until the "update" frame arrives at a WebSocket server on
//    loopback that runs in a thread of its own.
//
//   panel_bench [updates=100000] [elements=1000] [presses=300]   (stderr: the value log)

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/document.h"
#include "screens/emulator_screen.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void iterateFor(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
}

template <class F>
bool iterateUntil(F done, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(20);
  }
  return true;
}

Json box(const std::string& id, int x, int y, int w, int h, Json attributes) {
  auto style = [&](const char* colour, const char* text) {
    return Json{{"left", std::to_string(x) + "px"}, {"top", std::to_string(y) + "px"},
                {"width", std::to_string(w) + "px"}, {"height", std::to_string(h) + "px"},
                {"background-color", colour}, {"border-radius", "4px"}, {"text", text}, {"font-size", "12px"},
                {"text-color", "#ffffff"}};
  };
  return Json{{"id", id},
              {"type", "button"},
              {"attributes", std::move(attributes)},
              {"states", {{"0", style("#202020", "Off")}, {"1", style("#20a020", "On")}, {"2", style("#a02020", "Fault")}}}};
}

struct Window {
  GtkWidget* window;
  std::unique_ptr<EmulatorScreen> screen;
  Window(const Json& document, int width, int height) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    screen = std::make_unique<EmulatorScreen>(document);
    gtk_container_add(GTK_CONTAINER(window), screen->widget());
    gtk_widget_show_all(window);
    iterateUntil([&] { return screen->canvas().currentPage().has_value() && !screen->canvas().loadingImages(); }, 30);
    iterateFor(0.5);
  }
  ~Window() {
    screen.reset();
    gtk_widget_destroy(window);
    iterateFor(0.2);
  }
  void touch(GdkEventType type, double x, double y) {
    GdkEvent* event = gdk_event_new(type);
    event->touch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(screen->widget())));
    event->touch.x = event->touch.x_root = x;
    event->touch.y = event->touch.y_root = y;
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(uintptr_t{1});
    event->touch.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
};

// The frame clock's ticks while it runs.
struct TickCounter {
  GdkFrameClock* clock;
  gulong handler;
  long ticks = 0;
  explicit TickCounter(GtkWidget* widget) : clock(gtk_widget_get_frame_clock(widget)) {
    handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                 ++static_cast<TickCounter*>(self)->ticks;
                               }),
                               this);
  }
  ~TickCounter() { g_signal_handler_disconnect(clock, handler); }
};

int updatesBench(int updates, int elements) {
  Json list = Json::array();
  const int columns = 40;
  for (int i = 0; i < elements; ++i)
    list.push_back(box("e" + std::to_string(i), (i % columns) * 48, (i / columns) * 40, 46, 38,
                       {{"Type Feedback", "LinkID"}, {"LinkID", std::to_string(1000 + i)}}));
  Json document = {{"global_width", 1920}, {"global_height", 1200},
                   {"websocket_ip", "127.0.0.1"}, {"websocket_port", "9"},  // nobody answers: values come from here
                   {"pages", Json::array({Json{{"id", "home"}, {"background_color", "#000000"}, {"elements", list}}})}};
  Window shown(document, 1920, 1200);

  std::vector<Json> messages;
  messages.reserve(updates);
  for (int i = 0; i < updates; ++i)
    messages.push_back(Json{{"protocol", "vesk_api_v1"}, {"action", "update"},
                            {"link_id", std::to_string(1000 + i % elements)},
                            {"value", std::to_string((i / elements) % 3)}});
  const std::string last = std::to_string(((updates - 1) / elements) % 3);
  Json& lastElement = shown.screen->document()["pages"][0]["elements"][(updates - 1) % elements];

  TickCounter ticks(shown.screen->widget());
  const unsigned long framesBefore = shown.screen->framesDrawn();
  const long ticksBefore = ticks.ticks;
  const int slice = 1000;  // messages a busy link hands over between two turns of the loop
  auto start = Clock::now();
  double cpuStart = cpuSeconds();
  for (int i = 0; i < updates; i += slice) {
    for (int j = i; j < std::min(updates, i + slice); ++j) shown.screen->link().onMessage(messages[j]);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  bool applied = iterateUntil([&] { return shown.screen->runner().activeRunCount() == 0 &&
                                           doc::text(doc::member(lastElement, "current_state")) == last; }, 60);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  iterateFor(0.2);  // the last frame
  unsigned long frames = shown.screen->framesDrawn() - framesBefore;
  long clockFrames = ticks.ticks - ticksBefore;

  std::printf("-- control-link values through the emulator screen (1920x1200 window)\n");
  std::printf("updates applied:        %d to %d bound elements (%s)\n", updates, elements,
              applied ? "all applied" : "NOT all applied");
  std::printf("wall time:              %.3f s, %.0f updates/s\n", seconds, updates / seconds);
  std::printf("CPU time:               %.3f s, %.0f updates/s\n", cpu, updates / cpu);
  std::printf("frames drawn:           %lu, frame-clock frames %ld (%s)\n", frames, clockFrames,
              static_cast<long>(frames) <= clockFrames ? "at most one redraw per frame" : "MORE redraws than frames");
  return applied ? 0 : 1;
}

// A WebSocket server in a thread of its own that notes when each text
// message arrives.
class ArrivalServer {
 public:
  ArrivalServer() {
    std::atomic<bool> ready{false};
    _thread = std::thread([this, &ready] {
      _context = g_main_context_new();
      g_main_context_push_thread_default(_context);
      SoupServer* server = soup_server_new(nullptr, nullptr);
      soup_server_add_websocket_handler(server, nullptr, nullptr, nullptr, &ArrivalServer::_onConnection, this, nullptr);
      GError* error = nullptr;
      if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::fprintf(stderr, "server: %s\n", error->message);
        std::exit(2);
      }
      GSList* uris = soup_server_get_uris(server);
      _port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      ready = true;
      while (!_stop) g_main_context_iteration(_context, TRUE);
      for (auto* c : _connections) g_object_unref(c);
      g_object_unref(server);
      g_main_context_pop_thread_default(_context);
      g_main_context_unref(_context);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ArrivalServer() {
    _stop = true;
    g_main_context_wakeup(_context);
    _thread.join();
  }
  int port() const { return _port; }
  long updates() const { return _updates; }
  Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(_lastArrival.load())); }

 private:
  static void _onConnection(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* connection,
                            gpointer self) {
    g_object_ref(connection);
    static_cast<ArrivalServer*>(self)->_connections.push_back(connection);
    g_signal_connect(connection, "message", G_CALLBACK(&ArrivalServer::_onMessage), self);
  }
  static void _onMessage(SoupWebsocketConnection*, gint, GBytes* message, gpointer data) {
    auto* self = static_cast<ArrivalServer*>(data);
    auto now = Clock::now();
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
    if (std::string(text, size).find("\"action\":\"update\"") == std::string::npos) return;
    self->_lastArrival = now.time_since_epoch().count();
    ++self->_updates;
  }

  std::thread _thread;
  GMainContext* _context = nullptr;
  std::vector<SoupWebsocketConnection*> _connections;
  std::atomic<bool> _stop{false};
  std::atomic<int> _port{0};
  std::atomic<long> _updates{0};
  std::atomic<Clock::rep> _lastArrival{0};
};

int touchBench(int presses) {
  ArrivalServer server;
  Json button = box("send", 0, 0, 200, 100, {{"Type Feedback", "Local"}, {"LinkID", "20"}});
  button["action1"] = Json::array({Json{{"property", "Value"}, {"value", "1"}}});
  Json document = {{"global_width", 400}, {"global_height", 200},
                   {"websocket_ip", "127.0.0.1"}, {"websocket_port", std::to_string(server.port())},
                   {"pages", Json::array({Json{{"id", "p"}, {"elements", Json::array({button})}}})}};
  Window shown(document, 400, 200);
  if (!iterateUntil([&] { return shown.screen->link().state() == VeskWebSocket::State::open; }, 10)) {
    std::printf("touch to wire: the link did not open\n");
    return 1;
  }
  iterateFor(0.3);
  std::vector<double> ms;
  for (int i = 0; i < presses; ++i) {
    long before = server.updates();
    auto t0 = Clock::now();
    shown.touch(GDK_TOUCH_BEGIN, 100, 50);
    if (!iterateUntil([&] { return server.updates() > before; }, 5)) {
      std::printf("touch to wire: press %d never arrived\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(server.lastArrival() - t0).count());
    shown.touch(GDK_TOUCH_END, 100, 50);
    iterateFor(0.01);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("-- touch to wire: synthesised touch to the \"update\" frame at a loopback server (%d presses)\n",
              presses);
  std::printf("median %.3f ms, p90 %.3f ms, p99 %.3f ms, min %.3f ms, max %.3f ms\n", at(0.5), at(0.9), at(0.99),
              ms.front(), ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This thread is the main loop's, as in the player (whose main loop owns
  // the default context for its whole run).
  g_main_context_acquire(nullptr);
  const int updates = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int elements = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int presses = argc > 3 ? std::atoi(argv[3]) : 300;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "panel_bench: no display (run under xvfb-run)\n");
    return 2;
  }
  int failed = updatesBench(updates, elements);
  failed |= touchBench(presses);
  return failed;
}
