// The shown project under load, through the emulator screen in a real window
// (run under Xvfb: xvfb-run -a -s '-screen 0 1920x1200x24' panel_bench).
//
// 1. Control-link values: a control system in another process
//    (bench/control_peer.py) sends values through a real WebSocket onto a
//    page of bound buttons, first one value a message, then a hundred; the
//    clock runs from its first write until the last value is applied, and
//    then every element is checked. Draws are counted per frame of the
//    frame clock. Then single values, each timed from the peer's write to
//    the end of the first frame that drew it.
// 2. Touch to wire: a synthesised touch on a button whose press list sends a
//    value, timed until the "update" frame arrives at a WebSocket server on
//    loopback that runs in a thread of its own.
//
//   panel_bench [--uncoalesced] [values=200000] [elements=1000] [presses=300] [samples=200]
//   (stderr: the value log). --uncoalesced draws every change of the canvas
//   at once, to show the draws-per-frame figure failing.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/document.h"
#include "screens/emulator_screen.h"
#include "support/child_output.h"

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

// Draws of the screen counted per frame-clock frame: a value that made
// its own redraw shows up as a frame with more than one draw.
class DrawsPerFrame {
 public:
  explicit DrawsPerFrame(EmulatorScreen& screen)
      : _screen(screen), _clock(gtk_widget_get_frame_clock(screen.widget())) {
    _handler = g_signal_connect(_clock, "after-paint", G_CALLBACK(&DrawsPerFrame::_afterPaint), this);
    _drawsAtLastFrame = screen.framesDrawn();
  }
  ~DrawsPerFrame() { g_signal_handler_disconnect(_clock, _handler); }
  DrawsPerFrame(const DrawsPerFrame&) = delete;
  DrawsPerFrame& operator=(const DrawsPerFrame&) = delete;

  void reset() {
    _frames = 0;
    _most = 0;
    _drawsAtLastFrame = _screen.framesDrawn();
    _draws0 = _drawsAtLastFrame;
  }
  long frames() const { return _frames; }
  unsigned long draws() const { return _screen.framesDrawn() - _draws0; }
  unsigned long most() const { return _most; }
  // Called after each frame with whether it drew anything.
  std::function<void(bool drew)> onFrame;

 private:
  static void _afterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<DrawsPerFrame*>(data);
    const unsigned long now = self->_screen.framesDrawn();
    const unsigned long drawn = now - self->_drawsAtLastFrame;
    self->_drawsAtLastFrame = now;
    ++self->_frames;
    self->_most = std::max(self->_most, drawn);
    if (self->onFrame) self->onFrame(drawn > 0);
  }

  EmulatorScreen& _screen;
  GdkFrameClock* _clock;
  gulong _handler = 0;
  unsigned long _drawsAtLastFrame = 0, _draws0 = 0, _most = 0;
  long _frames = 0;
};

// The benchmark's control system, a process of its own (bench/control_peer.py).
class ControlPeer {
 public:
  ControlPeer() {
    _tool = testing::spawnTool({"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/bench/control_peer.py"},
                               "control peer", true);
    const std::string line = testing::readChildLine(_tool.stdoutFd, 15000);
    if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("control peer: " + line);
    _port = std::atoi(line.c_str() + 13);
  }
  ~ControlPeer() {
    command("quit");
    testing::killTool(_tool);
  }
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  int port() const { return _port; }
  bool waitConnected() { return lineWhileTurning() == "connected"; }
  void command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(_tool.stdinFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("control peer: cannot write");
  }
  // The peer's next line, read while the main loop keeps turning (the
  // panel's side of the socket runs on it).
  std::string lineWhileTurning() {
    std::string line;
    iterateUntil([&] {
      pollfd p{_tool.stdoutFd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      line = testing::readChildLine(_tool.stdoutFd, 5000);
      return true;
    }, 60);
    return line;
  }
  // The "sent START END" answer.
  std::pair<double, double> sentTimes() {
    const std::string line = lineWhileTurning();
    double start = 0, end = 0;
    if (std::sscanf(line.c_str(), "sent %lf %lf", &start, &end) != 2)
      throw std::runtime_error("control peer: " + line);
    return {start, end};
  }

 private:
  testing::SpawnedTool _tool;
  int _port = 0;
};

double monotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kFirstLink = 1000;

struct ValuePanel {
  ControlPeer& peer;
  Window& shown;
  DrawsPerFrame& frames;
  int elements;
  int lastValue = 0;  // every element's value after the last burst

  std::string state(int element) {
    return doc::text(doc::member(shown.screen->document()["pages"][0]["elements"][element], "current_state"));
  }

  // N values in messages of K values; every element ends one value further
  // (mod 3), and every value changes its element.
  void burst(int values, int perMessage) {
    const int rounds = values / elements;
    // Every element shows lastValue; the peer ends each on `next`, and no
    // element shows `next` before its last value has been applied.
    const int next = (lastValue + 1) % 3;
    const std::string expected = std::to_string(next);
    frames.reset();
    const double cpu0 = cpuSeconds();
    peer.command("burst " + std::to_string(rounds * elements) + " " + std::to_string(perMessage) + " " +
                 std::to_string(next) + " " + std::to_string(kFirstLink) + " " + std::to_string(elements));
    // Done when every element shows its last value. The element of the last
    // value sent is looked at first, at most once a millisecond, and the
    // others only once it shows its own, so that looking costs the panel
    // little of the time it is given.
    double appliedAt = 0, checkedAt = 0;
    const bool applied = iterateUntil([&] {
      const double now = monotonicSeconds();
      if (now - checkedAt < 0.001) return false;
      checkedAt = now;
      if (state(elements - 1) != expected) return false;
      for (int e = elements - 2; e >= 0; --e)
        if (state(e) != expected) return false;
      appliedAt = monotonicSeconds();
      return true;
    }, 120);
    const double cpu = cpuSeconds() - cpu0;
    const auto [start, written] = peer.sentTimes();
    int wrong = 0;
    for (int e = 0; e < elements; ++e) wrong += state(e) != expected;
    iterateFor(0.2);  // the last frame
    lastValue = next;
    const double seconds = applied ? appliedAt - start : 0.0;
    std::printf("values per message %d: %d values in %d messages, %s (%d of %d elements wrong), "
                "%.3f s (sender done after %.3f s), %.0f values/s, CPU %.3f s\n",
                perMessage, rounds * elements, (rounds * elements + perMessage - 1) / perMessage,
                applied && wrong == 0 ? "all applied" : "NOT all applied", wrong, elements, seconds,
                written - start, applied ? rounds * elements / seconds : 0.0, cpu);
    std::printf("draws per frame, %d per message: %lu draws in %ld frames, at most %lu in one frame\n", perMessage,
                frames.draws(), frames.frames(), frames.most());
  }

  // One value at a time, each timed from the peer's write to the end of the
  // first frame that drew it.
  void valueToPixel(int samples) {
    if (samples <= 0) return;
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      const int element = (i * 37) % elements;
      const std::string expected = std::to_string((std::stoi("0" + state(element)) + 1) % 3);
      double shownAt = 0;
      frames.onFrame = [&](bool drew) {
        if (drew && shownAt == 0 && state(element) == expected) shownAt = monotonicSeconds();
      };
      peer.command("single " + std::to_string(kFirstLink + element) + " " + expected);
      const bool seen = iterateUntil([&] { return shownAt != 0; }, 5);
      const auto [start, written] = peer.sentTimes();
      frames.onFrame = nullptr;
      if (!seen) {
        std::printf("value to pixel: value %d never drawn\n", i);
        return;
      }
      ms.push_back((shownAt - start) * 1000);
      iterateFor(0.02);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("value to pixel (%d values one at a time): median %.3f ms, p90 %.3f ms, max %.3f ms\n", samples,
                at(0.5), at(0.9), ms.back());
  }
};

// Values from a control system in another process, through a real
// WebSocket, onto a page of bound buttons. `uncoalesced` makes every change
// of the canvas draw at once instead of in the next frame, the fault the
// draws-per-frame figure is there to catch.
int valuesBench(int values, int elements, int samples, bool uncoalesced) {
  ControlPeer peer;
  Json list = Json::array();
  const int columns = 40;
  for (int i = 0; i < elements; ++i)
    list.push_back(box("e" + std::to_string(i), (i % columns) * 48, (i / columns) * 40, 46, 38,
                       {{"Type Feedback", "LinkID"}, {"LinkID", std::to_string(kFirstLink + i)}}));
  Json document = {{"global_width", 1920}, {"global_height", 1200},
                   {"websocket_ip", "127.0.0.1"}, {"websocket_port", std::to_string(peer.port())},
                   {"pages", Json::array({Json{{"id", "home"}, {"background_color", "#000000"}, {"elements", list}}})}};
  Window shown(document, 1920, 1200);
  if (!peer.waitConnected() ||
      !iterateUntil([&] { return shown.screen->link().state() == VeskWebSocket::State::open; }, 10)) {
    std::printf("control-link values: the link did not open (%s)\n", VeskWebSocket::stateName(shown.screen->link().state()));
    return 1;
  }
  if (uncoalesced) {
    // What a canvas without coalescing would do: draw on every change.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkWindow* window = gtk_widget_get_window(shown.window);
    shown.screen->canvas().setInvalidateHandler([window, widget = shown.screen->widget()] {
      gtk_widget_queue_draw(widget);
      gdk_window_process_updates(window, TRUE);
    });
    shown.screen->canvas().setInvalidateAreaHandler([window, widget = shown.screen->widget()](const auto& r) {
      gtk_widget_queue_draw_area(widget, r.x, r.y, r.width, r.height);
      gdk_window_process_updates(window, TRUE);
    });
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  iterateFor(0.5);
  DrawsPerFrame frames(*shown.screen);
  ValuePanel panel{peer, shown, frames, elements};
  std::printf("-- control-link values from another process through a WebSocket (1920x1200 window, %d bound "
              "elements%s)\n",
              elements, uncoalesced ? ", every change drawn at once" : "");
  panel.burst(values, 1);
  if (uncoalesced) return 0;  // far too slow for more: the point is made
  panel.burst(values, 100);
  panel.valueToPixel(samples);
  return 0;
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
  if (presses <= 0) return 0;  // none asked for: nothing to time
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
  bool uncoalesced = false;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--uncoalesced") uncoalesced = true;
    else numbers.push_back(std::atoi(argv[i]));
  }
  const int values = numbers.size() > 0 ? numbers[0] : 200000;
  const int elements = numbers.size() > 1 ? numbers[1] : 1000;
  const int presses = numbers.size() > 2 ? numbers[2] : 300;
  const int samples = numbers.size() > 3 ? numbers[3] : 200;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "panel_bench: no display (run under xvfb-run)\n");
    return 2;
  }
  int failed = valuesBench(values, elements, samples, uncoalesced);
  if (!uncoalesced) failed |= touchBench(presses);
  return failed;
}
