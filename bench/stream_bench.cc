// One stream element playing live video, through the emulator screen in a
// real window (run under Xvfb: xvfb-run -a -s '-screen 0 1920x1200x24'
// stream_bench), against tools/test-stream on loopback.
//
// 1. Time from enabling the element to its first picture on the screen,
//    over several disable / enable rounds.
// 2. CPU use of this process while the element plays a 640x360, 25 fps
//    stream, beside the mpv command playing the same stream to a null video
//    output in the same run (mpv's CPU read from /proc).
//
//   stream_bench [seconds=10] [rounds=5]

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/document.h"
#include "emulator/media/media_release_chain.h"
#include "screens/emulator_screen.h"
#include "support/test_stream_server.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLeft = 640, kTop = 420, kWidth = 640, kHeight = 360;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system time of another process, from /proc.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <class F>
bool iterateUntil(F done, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
  return true;
}

// Runs the main loop as the player does (waiting in poll, never spinning).
void iterateFor(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(seconds * 1000),
                     [](gpointer l) -> gboolean {
                       g_main_loop_quit(static_cast<GMainLoop*>(l));
                       return G_SOURCE_REMOVE;
                     },
                     loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

Json document(const std::string& address) {
  Json style = {{"left", std::to_string(kLeft) + "px"}, {"top", std::to_string(kTop) + "px"},
                {"width", std::to_string(kWidth) + "px"}, {"height", std::to_string(kHeight) + "px"},
                {"background-color", "#ff00ff"},        {"text-color", "#ffffff"},
                {"stream-url", address}};
  Json element = {{"id", "camera"}, {"type", "stream"}, {"attributes", {{"Enable", "1"}}}, {"states", {{"0", style}}}};
  Json page = {{"id", "home"}, {"name", "Home"}, {"background_color", "#1b1f27"}, {"elements", Json::array({element})}};
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"pages", Json::array({page})}};
}

// The element's top-left inside pixel: magenta fill before the picture, the
// test picture's black background once it plays.
bool showsPicture(EmulatorScreen& screen) {
  cairo_surface_t* s = screen.canvas().backing();
  if (!s) return false;
  cairo_surface_flush(s);
  const CanvasTransform t = screen.canvas().transform();
  const int x = static_cast<int>(t.toDeviceX(kLeft + 8)), y = static_cast<int>(t.toDeviceY(kTop + 8));
  const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                      static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
  return (row[x] & 0xFFFFFF) == 0;
}

void setEnabled(EmulatorScreen& screen, bool enabled) {
  Json& element = screen.document()["pages"][0]["elements"][0];
  doc::set(element["attributes"], "Enable", enabled ? "1" : "0");
  gtk_widget_queue_draw(screen.widget());
}

pid_t startMpv(const std::string& address) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("mpv", "mpv", "--no-config", "--really-quiet", "--vo=null", "--no-audio", "--hwdec=no",
           "--profile=low-latency", "--cache=no", "--rtsp-transport=tcp", address.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "stream_bench: no display (run under xvfb-run)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  testing::TestStreamServer server;
  std::printf("server %s (640x360, 25 fps)\n", server.address().c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  auto screen = std::make_unique<EmulatorScreen>(document(server.address()));
  gtk_container_add(GTK_CONTAINER(window), screen->widget());
  gtk_widget_show_all(window);

  if (!iterateUntil([&] { return showsPicture(*screen); }, 20)) {
    std::fprintf(stderr, "stream_bench: no picture within 20 s\n");
    return 1;
  }

  // 1. Enable to first picture.
  std::vector<double> firstPicture;
  for (int i = 0; i < rounds; ++i) {
    setEnabled(*screen, false);
    iterateUntil([&] { return !showsPicture(*screen) && MediaReleaseChain::instance().idle(); }, 10);
    iterateFor(0.3);
    const auto start = Clock::now();
    setEnabled(*screen, true);
    if (!iterateUntil([&] { return showsPicture(*screen); }, 10)) {
      std::fprintf(stderr, "stream_bench: no picture within 10 s of enabling\n");
      return 1;
    }
    firstPicture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(firstPicture.begin(), firstPicture.end());
  std::printf("enable to first picture: median %.0f ms, min %.0f ms, max %.0f ms (%d rounds)\n",
              firstPicture[firstPicture.size() / 2], firstPicture.front(), firstPicture.back(), rounds);

  // 2. CPU beside the mpv command.
  pid_t mpv = startMpv(server.address());
  iterateFor(3);  // both playing steadily
  const unsigned long framesBefore = screen->framesDrawn();
  const double oursBefore = cpuSeconds(), mpvBefore = cpuSecondsOf(mpv);
  const auto start = Clock::now();
  iterateFor(seconds);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double ours = (cpuSeconds() - oursBefore) / wall * 100;
  const double theirs = (cpuSecondsOf(mpv) - mpvBefore) / wall * 100;
  const unsigned long frames = screen->framesDrawn() - framesBefore;
  kill(mpv, SIGTERM);
  waitpid(mpv, nullptr, 0);
  std::printf("CPU over %.1f s: player %.1f %% of one core (%lu frames drawn, %.1f per second), mpv --vo=null %.1f %%, "
              "ratio %.2f\n",
              wall, ours, frames, static_cast<double>(frames) / wall, theirs, theirs > 0 ? ours / theirs : 0.0);

  screen.reset();
  iterateUntil([] { return MediaReleaseChain::instance().idle(); }, 10);
  gtk_widget_destroy(window);
  return 0;
}
