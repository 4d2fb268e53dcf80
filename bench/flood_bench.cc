// How soon a press shows on screen while other processes flood the player,
// beside the same press with no flood, in real windows (run under Xvfb:
// xvfb-run -a -s '-screen 0 1920x1200x24' flood_bench).
//
// 1. A shown project: a pointer press made through the X server (XTest, as a
//    real one arrives) on a button with local feedback, timed from the press
//    to the end of the first frame that paints the button pressed. Three
//    conditions, each with a new emulator screen: no flood; discovery
//    questions sent by another process as fast as it can to the discovery
//    responder; control-link values sent by a WebSocket peer in another
//    process as fast as TCP takes them, to a page of bound elements.
// 2. The projects dialog against the project-server tool listing 10,000
//    projects: a 16 ms main-loop timer (the stall probe) from opening the
//    dialog through a new list arriving, the server going away (a status
//    change) and coming back (the whole list again), then closing. During
//    all that, taps on the rows of two local projects, each timed to the
//    first frame that shows the row chosen. (The dialog covers the canvas:
//    the press there is on the dialog's own rows.) The same taps and probe
//    with the dialog open and nothing arriving are the comparison.
//
//   flood_bench [presses=40] [rounds=4] [part=all|press|dialog]   (stderr: the player's log)
//   QEN_FLOOD_LISTED=N lists N projects instead of 10,000 (to see what the
//   dialog costs by itself).

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/preferences.h"
#include "screens/emulator_screen.h"
#include "screens/projects_dialog.h"
#include "services/platform/i18n.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/server_password_store.h"
#include "services/lan/udp_discovery.h"
#include "widgets/server_tile.h"

#ifndef QEN_TEST_DATA_DIR
#define QEN_TEST_DATA_DIR QEN_SOURCE_DIR "/tests/data"
#endif
#include "gui/dialog_host.h"
#include "support/child_output.h"
#include "support/main_loop.h"
#include "support/project_server_process.h"
#include "support/temp_dir.h"
#include "stall_probe.h"

using qen::bench::StallProbe;

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs the main loop, blocking between events, until `done` holds or
// `seconds` pass (a 5 ms timer wakes it to look).
bool runFor(const std::function<bool()>& done, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  SourceId wake(g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr));
  bool held = done();
  while (!held && Clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  return held;
}

void runFor(double seconds) {
  runFor([] { return false; }, seconds);
}

// ---------------------------------------------------------------- measuring

struct Figures {
  std::vector<double> ms;
  int lost = 0;
  double at(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  void add(const Figures& other) {
    ms.insert(ms.end(), other.ms.begin(), other.ms.end());
    lost += other.lost;
  }
};

void printPress(const std::string& condition, const Figures& f, const StallProbe::Longest& loop) {
  std::printf("press %s: %zu presses, median %.3f ms, p90 %.3f ms, max %.3f ms, not shown %d; longest main-loop gap "
              "%.1f ms, own work %.1f ms\n",
              condition.c_str(), f.ms.size(), f.at(0.5), f.at(0.9), f.max(), f.lost, loop.gap, loop.own);
  std::fflush(stdout);
}

// Pointer presses through the X server, as a mouse makes them.
struct SystemPointer {
  static Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
  static bool available() {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(display(), &event, &error, &major, &minor);
  }
  static void moveTo(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XFlush(display());
  }
  static void button(bool down) {
    XTestFakeButtonEvent(display(), 1, down ? True : False, CurrentTime);
    XFlush(display());
  }
};

// A point of `widget` on the screen.
bool screenPoint(GtkWidget* widget, int x, int y, int& sx, int& sy) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  if (!gtk_widget_get_realized(top) || !gtk_widget_translate_coordinates(widget, top, x, y, &wx, &wy)) return false;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  sx = ox + wx;
  sy = oy + wy;
  return true;
}

// What a press changes, as the frames show it. `watch` is called from the
// window's drawing with the frame's clip; `shows(changed)` then tells
// whether the last frame drawn there shows the changed (or the unchanged)
// look.
struct PressTarget {
  std::function<bool(int& x, int& y)> spot;  // where to press, on the screen; false: not yet
  std::function<void(cairo_t* cr)> watch;
  std::function<bool(bool changed)> shows;
  std::function<void()> next;  // after each press: the next target, if they alternate
  bool held = false;           // held until seen, then released (else pressed and released at once)
};

// Presses a target again and again: waits until the frames show it
// unchanged, pauses 30 to 70 ms, presses, and times the press until the end
// of the first frame that shows it changed.
class PressTimer {
 public:
  PressTimer(GtkWidget* window, PressTarget target, int count)
      : _window(window), _target(std::move(target)), _count(count) {
    _drawHandler = g_signal_connect_after(window, "draw", G_CALLBACK(&PressTimer::_onDraw), this);
    _clock = gtk_widget_get_frame_clock(window);
    _paintHandler = g_signal_connect(_clock, "after-paint", G_CALLBACK(&PressTimer::_onAfterPaint), this);
    _poll = SourceId(g_timeout_add(5, &PressTimer::_onPoll, this));
    gtk_widget_queue_draw(window);  // a first frame to see the target in
  }
  ~PressTimer() {
    if (_phase == Phase::waiting && _target.held) SystemPointer::button(false);
    g_signal_handler_disconnect(_window, _drawHandler);
    g_signal_handler_disconnect(_clock, _paintHandler);
  }
  PressTimer(const PressTimer&) = delete;
  PressTimer& operator=(const PressTimer&) = delete;

  bool done() const { return _count >= 0 && static_cast<int>(_figures.ms.size()) + _figures.lost >= _count; }
  const Figures& figures() const { return _figures; }

 private:
  enum class Phase { settling, pausing, waiting };
  static constexpr double kGiveUpMs = 10000;

  static gboolean _onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<PressTimer*>(self)->_target.watch(cr);
    return FALSE;
  }
  static void _onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<PressTimer*>(data);
    if (self->_phase == Phase::waiting && self->_target.shows(true)) self->_finish(false);
  }
  static gboolean _onPoll(gpointer data) {
    auto* self = static_cast<PressTimer*>(data);
    if (self->done()) return G_SOURCE_CONTINUE;
    if (self->_phase == Phase::settling && self->_target.shows(false)) {
      self->_phase = Phase::pausing;
      std::uniform_int_distribution<int> pauseMs(30, 70);
      self->_pause = SourceId(g_timeout_add(static_cast<guint>(pauseMs(self->_random)), &PressTimer::_onPauseOver, self));
    } else if (self->_phase == Phase::waiting && msSince(self->_pressed) > kGiveUpMs) {
      self->_finish(true);
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean _onPauseOver(gpointer data) {
    auto* self = static_cast<PressTimer*>(data);
    self->_pause.release();
    int x = 0, y = 0;
    if (!self->_target.spot(x, y)) {
      self->_phase = Phase::settling;
      return G_SOURCE_REMOVE;
    }
    SystemPointer::moveTo(x, y);
    self->_pressed = Clock::now();
    SystemPointer::button(true);
    if (!self->_target.held) SystemPointer::button(false);
    self->_phase = Phase::waiting;
    return G_SOURCE_REMOVE;
  }
  void _finish(bool lost) {
    if (lost)
      ++_figures.lost;
    else
      _figures.ms.push_back(msSince(_pressed));
    if (_target.held) SystemPointer::button(false);
    if (_target.next) _target.next();
    _phase = Phase::settling;
  }

  GtkWidget* _window;
  PressTarget _target;
  int _count;  // negative: until destroyed
  GdkFrameClock* _clock;
  gulong _drawHandler = 0, _paintHandler = 0;
  Phase _phase = Phase::settling;
  Clock::time_point _pressed;
  Figures _figures;
  std::mt19937 _random{7};
  SourceId _poll, _pause;  // last: removed first
};

// ---------------------------------------------------------------- flooding processes

// A flood from a Python process of its own, ended by SIGTERM, after which
// it prints one line of what it sent.
class FloodProcess {
 public:
  FloodProcess(const std::string& script, std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), {"/usr/bin/python3", "-c", script});
    _tool = testing::spawnTool(std::move(args), name, false);
    _firstLine = testing::readChildLine(_tool.stdoutFd, 15000);
  }
  ~FloodProcess() { testing::killTool(_tool); }
  FloodProcess(const FloodProcess&) = delete;
  FloodProcess& operator=(const FloodProcess&) = delete;

  const std::string& firstLine() const { return _firstLine; }
  // Still sending (it ends by itself only after its time limit). Looks
  // without reaping it: killTool does that.
  bool running() const {
    siginfo_t info{};
    return _tool.pid > 0 && ::waitid(P_PID, static_cast<id_t>(_tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Ends it; its summary line.
  std::string stop() {
    if (_tool.pid <= 0) return "";
    ::kill(_tool.pid, SIGTERM);
    std::string line = testing::readChildLine(_tool.stdoutFd, 5000);
    testing::killTool(_tool);
    return line;
  }

 private:
  testing::SpawnedTool _tool;
  std::string _firstLine;
};

// Discovery questions to 127.0.0.1:PORT as fast as one process sends them,
// for at most SECONDS; answers are read and counted.
constexpr const char* kQuestionFlood = R"(
import signal, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
question, to = b"WHO ARE YOU QEN-R", ("127.0.0.1", port)
sent = answers = 0
print("flooding", flush=True)
began = time.monotonic()
while not stop and time.monotonic() - began < seconds:
    for _ in range(256):
        try:
            s.sendto(question, to)
            sent += 1
        except OSError:
            pass
    while True:
        try:
            s.recv(512)
            answers += 1
        except OSError:
            break
print("sent %d answers %d seconds %.3f" % (sent, answers, time.monotonic() - began), flush=True)
)";

// A control system on 127.0.0.1 (a free port, printed) that, in mode
// "flood", sends value messages to every panel as fast as TCP takes them,
// cycling over COUNT LinkIDs from FIRST; in mode "quiet" it only listens.
// Ends after SECONDS at most.
constexpr const char* kValuePeer = R"(
import asyncio, json, os, signal, sys, time
import websockets
mode, seconds, first, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
messages = [json.dumps({"protocol": "vesk_api_v1", "action": "update",
                        "updates": [{"LinkID": str(first + i % count), "Value": str((i // count + 1) % 3)}]},
                       separators=(",", ":")) for i in range(3 * count)]
sent = connections = 0
began = None

async def serve(ws, path=None):
    global sent, connections, began
    connections += 1
    if mode != "flood":
        await ws.wait_closed()
        return
    if began is None:
        began = time.monotonic()
    try:
        i = 0
        while True:
            await ws.send(messages[i % len(messages)])
            i += 1
            sent += 1
            if i % 256 == 0:
                await asyncio.sleep(0)
    except websockets.ConnectionClosed:
        pass

async def main():
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    server = await websockets.serve(serve, "127.0.0.1", 0, compression=None)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(stop, seconds)
    except asyncio.TimeoutError:
        pass
    elapsed = time.monotonic() - began if began else 0.0
    print("sent %d seconds %.3f connections %d" % (sent, elapsed, connections), flush=True)
    os._exit(0)

asyncio.run(main())
)";

// The numbers after the words of a summary line ("sent 12 seconds 1.5").
double field(const std::string& line, const std::string& word) {
  auto at = line.find(word + " ");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + word.size() + 1);
}

// ---------------------------------------------------------------- a shown project under a flood

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kFirstLink = 1000, kLinks = 100;
// The pressed button, away from the elements the values change.
constexpr cairo_rectangle_int_t kButton{40, 40, 240, 120};

Json box(const std::string& id, int x, int y, int w, int h, Json attributes) {
  auto style = [&](const char* colour, const char* text) {
    return Json{{"left", std::to_string(x) + "px"}, {"top", std::to_string(y) + "px"},
                {"width", std::to_string(w) + "px"}, {"height", std::to_string(h) + "px"},
                {"background-color", colour}, {"border-radius", "4px"}, {"text", text}, {"font-size", "14px"},
                {"text-color", "#ffffff"}};
  };
  return Json{{"id", id},
              {"type", "button"},
              {"attributes", std::move(attributes)},
              {"states", {{"0", style("#202020", "Off")}, {"1", style("#20a020", "On")}, {"2", style("#a02020", "Fault")}}}};
}

Json panelDocument(int linkPort) {
  Json elements = Json::array();
  elements.push_back(box("press", kButton.x, kButton.y, kButton.width, kButton.height, {{"Type Feedback", "Local"}}));
  const int columns = 20;
  for (int i = 0; i < kLinks; ++i)
    elements.push_back(box("v" + std::to_string(i), 40 + (i % columns) * 60, 220 + (i / columns) * 60, 56, 56,
                           {{"Type Feedback", "LinkID"}, {"LinkID", std::to_string(kFirstLink + i)}}));
  return Json{{"global_width", kWidth}, {"global_height", kHeight},
              {"websocket_ip", "127.0.0.1"}, {"websocket_port", std::to_string(linkPort)},
              {"pages", Json::array({Json{{"id", "home"}, {"background_color", "#000000"}, {"elements", elements}}})}};
}

struct ShownProject {
  GtkWidget* window;
  std::unique_ptr<EmulatorScreen> screen;
  explicit ShownProject(const Json& document) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    screen = std::make_unique<EmulatorScreen>(document);
    gtk_container_add(GTK_CONTAINER(window), screen->widget());
    gtk_widget_show_all(window);
  }
  ~ShownProject() {
    screen.reset();
    gtk_widget_destroy(window);
    runFor(0.2);
  }
  Json& element(size_t index) { return screen->document()["pages"][0]["elements"][index]; }
  std::string state(size_t index) { return doc::text(doc::member(element(index), "current_state")); }
};

// The button's look as the frames show it: the state it had when the canvas
// last painted its area, as of the last frame that put that area on screen.
PressTarget buttonTarget(ShownProject& shown) {
  struct Seen {
    unsigned long frames = 0;
    std::string rendered, painted;
  };
  // Nothing was pressed yet: the first frame painted the button as it is.
  auto seen = std::make_shared<Seen>(Seen{shown.screen->framesDrawn(), shown.state(0), shown.state(0)});
  PressTarget target;
  target.held = true;
  target.spot = [&shown](int& x, int& y) {
    return screenPoint(shown.screen->widget(), kButton.x + kButton.width / 2, kButton.y + kButton.height / 2, x, y);
  };
  target.watch = [&shown, seen](cairo_t* cr) {
    if (shown.screen->framesDrawn() != seen->frames) {
      seen->frames = shown.screen->framesDrawn();
      for (const auto& damage : shown.screen->canvas().lastDamage())
        if (damage.x < kButton.x + kButton.width && kButton.x < damage.x + damage.width &&
            damage.y < kButton.y + kButton.height && kButton.y < damage.y + damage.height)
          seen->rendered = shown.state(0);
    }
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(shown.screen->widget(), gtk_widget_get_toplevel(shown.screen->widget()),
                                     kButton.x + kButton.width / 2, kButton.y + kButton.height / 2, &x, &y);
    if (cairo_in_clip(cr, x, y)) seen->painted = seen->rendered;
  };
  target.shows = [seen](bool changed) { return seen->painted == (changed ? "1" : "0"); };
  return target;
}

enum class Flood { none, questions, values };

struct FloodResult {
  Figures presses;
  StallProbe::Longest loop;
  std::string summary;  // what the flooding process sent
  bool ok = true;
};

FloodResult pressUnderFlood(Flood flood, int presses, UdpDiscovery& discovery) {
  FloodResult result;
  const double floodLimitS = 60.0 + presses * 2.0;  // the floods end by themselves after this at the latest
  FloodProcess peer(kValuePeer,
                    {flood == Flood::values ? "flood" : "quiet", std::to_string(floodLimitS),
                     std::to_string(kFirstLink), std::to_string(kLinks)},
                    "control peer");
  if (peer.firstLine().rfind("listening on ", 0) != 0) {
    std::printf("error: the control peer did not start: %s\n", peer.firstLine().c_str());
    result.ok = false;
    return result;
  }
  ShownProject shown(panelDocument(std::stoi(peer.firstLine().substr(13))));
  if (!runFor([&] { return shown.screen->canvas().currentPage().has_value() && shown.screen->canvas().firstFrameDrawn() &&
                           shown.screen->link().state() == VeskWebSocket::State::open; },
              20)) {
    std::printf("error: the project was not shown with its control link open\n");
    result.ok = false;
    return result;
  }
  std::unique_ptr<FloodProcess> questions;
  if (flood == Flood::questions)
    questions = std::make_unique<FloodProcess>(kQuestionFlood,
                                               std::vector<std::string>{std::to_string(discovery.port()),
                                                                        std::to_string(floodLimitS)},
                                               "question flood");
  if (questions && questions->firstLine() != "flooding") {
    std::printf("error: the question flood did not start: %s\n", questions->firstLine().c_str());
    result.ok = false;
  }
  if (flood == Flood::values && !runFor([&] { return shown.state(1) == "1"; }, 20)) {
    std::printf("error: no value of the flood was applied\n");
    result.ok = false;
  }
  runFor(0.5);  // the flood under way

  StallProbe probe;
  PressTimer timer(shown.window, buttonTarget(shown), presses);
  runFor([&] { return timer.done(); }, presses * 12.0);
  result.presses = timer.figures();
  result.loop = probe.longest();

  FloodProcess& source = flood == Flood::questions ? *questions : peer;
  const bool stillFlooding = flood == Flood::none || source.running();
  if (flood != Flood::none) result.summary = source.stop();
  if (!stillFlooding) {
    std::printf("error: the flood had ended before the presses did\n");
    result.ok = false;
  }
  if (!timer.done()) result.ok = false;
  return result;
}

// ---------------------------------------------------------------- the projects dialog

static const size_t kListed = getenv("QEN_FLOOD_LISTED") ? strtoul(getenv("QEN_FLOOD_LISTED"), nullptr, 10) : 10000;
const char* const kLocalNames[] = {"hall.vesk", "zone.vesk"};

std::string listedName(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "p%05zu.vesk", i);
  return name;
}

std::string md5Of(const std::string& text) {
  return takeString(g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size())));
}

// The project-server tool, started again on the same port without waiting
// for it (the client finds it when it listens).
class ListingTool {
 public:
  explicit ListingTool(std::string folder) : _folder(std::move(folder)) {
    _spawn(0);
    std::string line = testing::readChildLine(_tool.stdoutFd, 15000);
    auto at = line.rfind(" port ");
    _port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 6);
  }
  ~ListingTool() { testing::killTool(_tool); }
  int port() const { return _port; }
  void stop() { testing::killTool(_tool); }
  void startAgain() { _spawn(_port); }

 private:
  void _spawn(int port) {
    _tool = testing::spawnTool({"/usr/bin/python3", testing::projectServerToolPath(), "--host", "127.0.0.1", "--port",
                                std::to_string(port), "--dir", _folder, "--interval", "0.2", "--quiet"},
                               "project-server", false);
  }
  std::string _folder;
  testing::SpawnedTool _tool;
  int _port = 0;
};

// The row of a local project as the frames show it: chosen or not, as of
// the last frame that put the row on screen. Alternates between the two.
PressTarget localRowTarget(std::shared_ptr<ProjectsDialog>& dialog) {
  struct Seen {
    std::map<std::string, std::string> painted;  // name -> icon last put on screen
    size_t next = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto rowOf = [&dialog](const std::string& name) -> GtkListBoxRow* {
    if (!dialog) return nullptr;
    for (GtkListBoxRow* row : dialog->localRows())
      if (testing::textOf(GTK_WIDGET(row)) == name && gtk_widget_get_mapped(GTK_WIDGET(row))) return row;
    return nullptr;
  };
  PressTarget target;
  target.spot = [seen, rowOf](int& x, int& y) {
    GtkListBoxRow* row = rowOf(kLocalNames[seen->next]);
    return row && screenPoint(GTK_WIDGET(row), gtk_widget_get_allocated_width(GTK_WIDGET(row)) / 2,
                              gtk_widget_get_allocated_height(GTK_WIDGET(row)) / 2, x, y);
  };
  target.watch = [seen, rowOf](cairo_t* cr) {
    for (const char* name : kLocalNames) {
      GtkListBoxRow* row = rowOf(name);
      if (!row) continue;
      int x = 0, y = 0;
      if (gtk_widget_translate_coordinates(GTK_WIDGET(row), gtk_widget_get_toplevel(GTK_WIDGET(row)),
                                           gtk_widget_get_allocated_width(GTK_WIDGET(row)) / 2,
                                           gtk_widget_get_allocated_height(GTK_WIDGET(row)) / 2, &x, &y) &&
          cairo_in_clip(cr, x, y))
        seen->painted[name] = testing::iconOf(GTK_WIDGET(row));
    }
  };
  target.shows = [seen](bool changed) {
    return (seen->painted[kLocalNames[seen->next]] == "object-select-symbolic") == changed;
  };
  target.next = [seen] { seen->next = 1 - seen->next; };
  return target;
}

struct DialogResult {
  Figures filling, idle;
  StallProbe::Longest idleWindow, firstOpen, openIdle, rounds;
  std::vector<std::pair<std::string, StallProbe::Longest>> phases;
  int roundsDone = 0;
  bool ok = true;
};

DialogResult dialogUnderLongList(int rounds, int presses) {
  DialogResult result;
  testing::TempDir home;
  const std::string served = home / "served", uploads = home / "uploads";
  g_mkdir_with_parents(served.c_str(), 0755);
  g_mkdir_with_parents(uploads.c_str(), 0755);
  for (size_t i = 0; i < kListed; ++i) std::ofstream(served + "/" + listedName(i)) << "project " << i;
  for (const char* name : kLocalNames) std::ofstream(uploads + "/" + name) << name;
  g_setenv("QEN_R_UPLOADS_DIR", uploads.c_str(), TRUE);

  ListingTool tool(served);
  if (tool.port() == 0) {
    std::printf("error: the project-server tool did not start\n");
    result.ok = false;
    return result;
  }
  g_setenv("QEN_R_PROJECT_SERVER_PORT", std::to_string(tool.port()).c_str(), TRUE);
  g_setenv("QEN_R_PROJECT_SERVER_RECONNECT_MS", "200", TRUE);
  Preferences prefs(home / "prefs.json");
  ServerPasswordStore passwords(home / "passwords.json", false);
  ProjectServerRegistry registry(prefs, passwords, [](const std::string&, std::vector<ServerProjectInfo>) {});
  testing::runTask(registry.ensureLoaded());
  testing::runTask(registry.addServer("127.0.0.1", "root", "pw"));
  auto listed = [&] {
    auto session = registry.sessionFor("127.0.0.1");
    return session && session->client->projects().size() == kListed;
  };
  if (!runFor(listed, 30)) {
    std::printf("error: the registry's client did not receive the %zu projects\n", kListed);
    result.ok = false;
    return result;
  }

  testing::DialogHost host;
  std::shared_ptr<ProjectsDialog> dialog;
  auto open = [&] {
    dialog = std::make_shared<ProjectsDialog>(ProjectsDialog::Services{
        host.navigator.get(), &registry, &prefs, [&host](const std::string& text) { host.note(text); }});
    dialog->present();
  };
  auto tile = [&]() -> const ServerTile* {
    return dialog && dialog->tiles().size() == 1 ? dialog->tiles()[0].get() : nullptr;
  };
  auto filled = [&] {
    return tile() && tile()->model().projects.size() == kListed && !tile()->projectRows().empty() &&
           !dialog->localRows().empty();
  };
  auto close = [&] {
    gtk_button_clicked(GTK_BUTTON(dialog->cancelButton()));
    runFor([&] { return dialog->closed(); }, 10);
    dialog.reset();
  };

  StallProbe probe;
  runFor(1.0);
  result.idleWindow = probe.longest();

  // The first opening in a process also loads what every dialog needs once
  // (icons, styles): reported on its own.
  probe.restart();
  open();
  runFor(filled, 30);
  runFor(0.3);
  close();
  result.firstOpen = probe.longest();

  probe.restart();
  for (int round = 0; round < rounds && result.ok; ++round) {
    auto timer = std::make_unique<PressTimer>(host.window, localRowTarget(dialog), -1);
    probe.phase("open");
    open();
    std::string failed;  // the first step that did not come about
    auto expect = [&](const char* step, const std::function<bool()>& done) {
      if (failed.empty() && !runFor(done, 30)) failed = step;
      runFor(0.2);
    };
    expect("the dialog showing the list", filled);

    // A project file changes: the tool sends the whole list, unasked.
    probe.phase("new-list");
    const std::string changed = "changed " + std::to_string(round);
    probe.outside([&] { std::ofstream(served + "/" + listedName(7)) << changed; });
    expect("the new list", [&] {
      return tile() && tile()->model().projects.size() == kListed && tile()->model().projects[7].md5 == md5Of(changed);
    });

    // The server goes away: the status line changes.
    probe.phase("status");
    probe.outside([&] { tool.stop(); });
    expect("the status change", [&] { return tile() && tile()->model().status != ServerConnectionStatus::connected; });

    // And comes back: the whole list again.
    probe.phase("reconnect");
    probe.outside([&] { tool.startAgain(); });
    expect("the list again", [&] {
      return tile() && tile()->model().status == ServerConnectionStatus::connected &&
             tile()->model().projects.size() == kListed;
    });

    result.filling.add(timer->figures());
    timer.reset();
    probe.phase("close");
    close();
    runFor(0.2);
    if (!failed.empty()) {
      std::printf("error: round %d: no %s within 30 s\n", round + 1, failed.c_str());
      result.ok = false;
    }
    ++result.roundsDone;
  }
  result.rounds = probe.longest();
  result.phases = probe.phases();

  // The comparison: the same taps with the dialog open and nothing arriving.
  open();
  runFor(filled, 30);
  runFor(0.3);
  probe.restart();
  {
    PressTimer timer(host.window, localRowTarget(dialog), presses);
    runFor([&] { return timer.done(); }, presses * 12.0);
    result.idle = timer.figures();
  }
  result.openIdle = probe.longest();
  close();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  g_main_context_acquire(nullptr);
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const std::string part = argc > 3 ? argv[3] : "all";
  // A home of its own: no preferences of the user's are read or written.
  testing::TempDir home;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    g_setenv(name, home.path().c_str(), TRUE);
  g_setenv("QEN_R_UDP_DISCOVERY_PORT", "0", TRUE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "flood_bench: no display (run under xvfb-run)\n");
    return 2;
  }
  if (!SystemPointer::available()) {
    std::fprintf(stderr, "flood_bench: the X server has no XTEST extension\n");
    return 2;
  }
  I18n::initFromText(testing::readFile(QEN_SOURCE_DIR "/assets/i18n/strings.json"), "en");

  UdpDiscovery discovery;
  testing::runTask(discovery.start());
  bool ok = true;

  if (part == "all" || part == "press") {
  std::printf("-- press to screen on a shown project (%dx%d window, button with local feedback, %d elements bound to "
              "LinkIDs), %d presses per condition\n",
              kWidth, kHeight, kLinks, presses);
  const std::pair<Flood, const char*> conditions[] = {
      {Flood::none, "no-flood"}, {Flood::questions, "udp-flood"}, {Flood::values, "value-flood"}};
  for (const auto& [flood, name] : conditions) {
    FloodResult r = pressUnderFlood(flood, presses, discovery);
    ok = ok && r.ok;
    printPress(name, r.presses, r.loop);
    if (flood == Flood::questions) {
      const double s = field(r.summary, "seconds");
      std::printf("flood udp-flood: %.0f questions/s sent for %.1f s, %.0f answers received (%s)\n",
                  s > 0 ? field(r.summary, "sent") / s : 0, s, field(r.summary, "answers"), r.summary.c_str());
    } else if (flood == Flood::values) {
      const double s = field(r.summary, "seconds");
      std::printf("flood value-flood: %.0f values/s sent for %.1f s over %.0f connection(s) (%s)\n",
                  s > 0 ? field(r.summary, "sent") / s : 0, s, field(r.summary, "connections"), r.summary.c_str());
    }
    std::fflush(stdout);
  }

  }
  if (part == "all" || part == "dialog") {
  std::printf("-- projects dialog with %zu listed projects (project-server tool), %d rounds\n", kListed, rounds);
  DialogResult d = dialogUnderLongList(rounds, presses);
  ok = ok && d.ok;
  std::printf("stall dialog: %d rounds, longest gap %.1f ms in phase \"%s\", longest stall of own work %.1f ms in "
              "phase \"%s\"; without the dialog: gap %.1f ms, own %.1f ms; dialog open and idle: gap %.1f ms, own %.1f "
              "ms; first opening in the process: gap %.1f ms, own %.1f ms\n",
              d.roundsDone, d.rounds.gap, d.rounds.gapPhase.c_str(), d.rounds.own, d.rounds.ownPhase.c_str(),
              d.idleWindow.gap, d.idleWindow.own, d.openIdle.gap, d.openIdle.own, d.firstOpen.gap, d.firstOpen.own);
  for (const auto& [phase, longest] : d.phases)
    std::printf("stall phase %s: longest gap %.1f ms, own work %.1f ms\n", phase.c_str(), longest.gap, longest.own);
  printPress("dialog-filling", d.filling, d.rounds);
  printPress("dialog-idle", d.idle, d.openIdle);
  }
  return ok ? 0 : 1;
}
