// Stream elements playing live video, through the emulator screen in a real
// window (run under Xvfb: xvfb-run -a -s '-screen 0 1920x1200x24'
// stream_bench), against tools/test-stream on loopback.
//
// 1. Time from enabling the element to its first picture on the screen,
//    over several disable / enable rounds.
// 2. CPU and wake-ups of this process while its elements play, then, in
//    turn, of the same number of mpv commands playing the same stream, to a
//    null video output and to an X11 window at the size the element shows
//    it: one 640x360 stream, one 1280x720 stream, and four 1280x720 streams
//    shown at 960x540 on one page. Pictures shown per stream are counted
//    against the pictures the stream sent.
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
#include "stall_probe.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

// Centred on the 1920x1200 canvas: (1920 - 640) / 2 = 640 and (1200 - 360) / 2 = 420. The size
// equals that of the first stream, so its picture is shown unscaled.
constexpr int kLeft = 640, kTop = 420, kWidth = 640, kHeight = 360;

// CPU time of all threads of this process, user and system together. The absolute value means
// little here; callers subtract two readings.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system time of another process, from /proc.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Searching for the last ')' and skipping two characters puts the reader on field 3
  // whatever the name. A process that is gone gives an empty string and so 0.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 so that i matches the field numbers of proc(5), where 14 is utime and 15
  // is stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both fields are in clock ticks: at 100 ticks a second, utime 180 plus stime 70 gives 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Polls done() between main-loop steps that do not block, sleeping 200 us when nothing was ready.
// The condition is tested before the deadline, so one that already holds succeeds even with no
// time left. This polling causes wake-ups of its own, which is why the measured stretches use
// iterateFor instead.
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
  // High priority lets the quit timer go ahead of ordinary sources that are ready at the same
  // time, so steady drawing cannot stretch the wait.
  g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(seconds * 1000),
                     [](gpointer l) -> gboolean {
                       g_main_loop_quit(static_cast<GMainLoop*>(l));
                       return G_SOURCE_REMOVE;
                     },
                     loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// In canvas units, and also passed to mpv as its window geometry. The two agree because the
// player's window asks for the canvas size at position 0,0.
struct Box {
  int left, top, width, height;
};

// The single-stream page: the element in the middle of the canvas.
constexpr Box kMiddle{kLeft, kTop, kWidth, kHeight};

// Builds a one-page project with a stream element for each box, all playing the same address. Ids
// follow the box order: camera0, camera1 and so on. The magenta background matters to
// showsPicture, which must be able to tell an empty element from the picture's black.
Json document(const std::string& address, const std::vector<Box>& boxes) {
  Json elements = Json::array();
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    Json style = {{"left", std::to_string(b.left) + "px"}, {"top", std::to_string(b.top) + "px"},
                  {"width", std::to_string(b.width) + "px"}, {"height", std::to_string(b.height) + "px"},
                  {"background-color", "#ff00ff"},        {"text-color", "#ffffff"},
                  {"stream-url", address}};
    elements.push_back({{"id", "camera" + std::to_string(i)},
                        {"type", "stream"},
                        {"attributes", {{"Enable", "1"}}},
                        {"states", {{"0", style}}}});
  }
  Json page = {{"id", "home"}, {"name", "Home"}, {"background_color", "#1b1f27"}, {"elements", elements}};
  return Json{{"global_width", 1920}, {"global_height", 1200}, {"pages", Json::array({page})}};
}

// An element's top-left inside pixel: magenta fill before the picture, the
// test picture's black background once it plays.
bool showsPicture(EmulatorScreen& screen, const Box& box = kMiddle) {
  cairo_surface_t* s = screen.canvas().backing();
  if (!s) return false;
  // Finishes pending cairo drawing before the pixels are read directly from memory.
  cairo_surface_flush(s);
  const CanvasTransform t = screen.canvas().transform();
  // The probe point lies 8 units inside the corner, clear of the element's edge, and is then
  // mapped to device pixels. For kMiddle it is canvas point 648,428.
  const int x = static_cast<int>(t.toDeviceX(box.left + 8)), y = static_cast<int>(t.toDeviceY(box.top + 8));
  // The stride counts bytes, so the row offset is added to the byte pointer before the cast to
  // 32-bit pixels.
  const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                      static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
  // The mask drops the top byte, which holds alpha or nothing, and leaves the colour. Both the
  // magenta fill and the page background #1b1f27 are non-zero, so neither passes for a picture.
  return (row[x] & 0xFFFFFF) == 0;
}

// Edits the screen's own document in place and touches the first element alone, so it suits the
// single-stream page. The queued draw makes the screen go over the changed document.
void setEnabled(EmulatorScreen& screen, bool enabled) {
  Json& element = screen.document()["pages"][0]["elements"][0];
  doc::set(element["attributes"], "Enable", enabled ? "1" : "0");
  gtk_widget_queue_draw(screen.widget());
}

pid_t startMpv(const std::string& address, const std::string& vo, const Box& box) {
  // The option strings are built before the fork. This process has several threads, and a child
  // that allocated memory could hang on a lock another thread held at that moment.
  const std::string output = "--vo=" + vo;
  // For kMiddle this gives --geometry=640x360+640+420.
  const std::string geometry = "--geometry=" + std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                               std::to_string(box.left) + "+" + std::to_string(box.top);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("mpv", "mpv", "--no-config", "--really-quiet", output.c_str(), geometry.c_str(), "--no-border",
           "--no-audio", "--hwdec=no", "--profile=low-latency", "--cache=no", "--rtsp-transport=tcp",
           address.c_str(), nullptr);
    // Reached when mpv could not be started. _exit leaves without running the parent's exit
    // handlers or flushing its copied stdio buffers a second time.
    _exit(127);
  }
  return pid;
}

// Context switches of every thread of a process (or of its main thread
// only): its wake-ups, near enough.
long wakeUpsOf(pid_t pid, bool mainThreadOnly = false) {
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  GDir* dir = g_dir_open(tasks.c_str(), 0, nullptr);
  if (!dir) return 0;
  while (const char* name = g_dir_read_name(dir)) {
    // On Linux the main thread's id equals the process id, so its task folder carries the pid as
    // its name.
    if (mainThreadOnly && std::to_string(pid) != name) continue;
    // A thread that ended since the folder was listed gives an unreadable file and adds nothing.
    std::ifstream in(tasks + "/" + name + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
  }
  g_dir_close(dir);
  return total;
}

// Averages over the measured time. One second of CPU in 10 s is 10 %; several busy threads or
// processes together can pass 100 %.
struct Use {
  double cpuPercent = 0;     // of one core
  double wakeUpsPerSecond = 0;
  double mainWakeUpsPerSecond = 0;  // of the main thread alone
  double seconds = 0;
};

// The player's screen playing one stream in each box.
struct PlayerRun {
  Use use;
  std::vector<uint64_t> pictures;  // per stream, during the measured time
  unsigned long frames = 0;
  double longestGapMs = 0, longestOwnMs = 0;  // of a 16 ms main-loop timer while playing
  // While false, the other members keep their zero or empty values, so callers test this first.
  bool playing = false;
};

PlayerRun playerPlays(const std::string& address, const std::vector<Box>& boxes, double seconds) {
  PlayerRun run;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  auto screen = std::make_unique<EmulatorScreen>(document(address, boxes));
  gtk_container_add(GTK_CONTAINER(window), screen->widget());
  gtk_widget_show_all(window);
  // Measuring waits until every box shows its picture, so a slow stream does not count as idle
  // time.
  run.playing = iterateUntil([&] {
    return std::all_of(boxes.begin(), boxes.end(), [&](const Box& b) { return showsPicture(*screen, b); });
  }, 20);
  if (run.playing) {
    iterateFor(3);  // playing steadily
    // Starting values of the running counters. They are read before the clock starts, and the
    // second readings are subtracted from them.
    const unsigned long framesBefore = screen->framesDrawn();
    const std::vector<uint64_t> picturesBefore = screen->canvas().streamPictureCounts();
    const double cpuBefore = cpuSeconds();
    const long wakeUpsBefore = wakeUpsOf(getpid());
    const long mainWakeUpsBefore = wakeUpsOf(getpid(), true);
    const auto start = Clock::now();
    bench::StallProbe probe;
    iterateFor(seconds);
    run.longestGapMs = probe.longest().gap;
    run.longestOwnMs = probe.longest().own;
    // Rates are divided by the time that really passed, which can exceed the requested seconds
    // when the loop is busy.
    run.use.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.use.cpuPercent = (cpuSeconds() - cpuBefore) / run.use.seconds * 100;
    run.use.wakeUpsPerSecond = static_cast<double>(wakeUpsOf(getpid()) - wakeUpsBefore) / run.use.seconds;
    run.use.mainWakeUpsPerSecond =
        static_cast<double>(wakeUpsOf(getpid(), true) - mainWakeUpsBefore) / run.use.seconds;
    run.frames = screen->framesDrawn() - framesBefore;
    const std::vector<uint64_t> picturesAfter = screen->canvas().streamPictureCounts();
    // A stream without an earlier count is counted from zero. Otherwise 75 before and 325 after
    // give 250 pictures.
    for (size_t i = 0; i < picturesAfter.size(); ++i)
      run.pictures.push_back(picturesAfter[i] - (i < picturesBefore.size() ? picturesBefore[i] : 0));
  }
  // The screen goes before its window, and the loop then runs until the media release chain is
  // idle. Otherwise leftover teardown work could run into the mpv measurement that follows.
  screen.reset();
  iterateUntil([] { return MediaReleaseChain::instance().idle(); }, 10);
  gtk_widget_destroy(window);
  iterateFor(0.5);
  return run;
}

// As many mpv commands as boxes, each playing the stream.
Use mpvPlays(const std::string& address, const std::vector<Box>& boxes, const std::string& vo, double seconds) {
  std::vector<pid_t> mpvs;
  for (const Box& b : boxes) mpvs.push_back(startMpv(address, vo, b));
  // The same settling time as the player gets, so start-up cost stays out of both figures.
  iterateFor(3);  // playing steadily
  double cpuBefore = 0;
  long wakeUpsBefore = 0;
  for (pid_t p : mpvs) {
    cpuBefore += cpuSecondsOf(p);
    wakeUpsBefore += wakeUpsOf(p);
  }
  const auto start = Clock::now();
  iterateFor(seconds);
  // The main-thread figure stays 0 here; compare prints it for the player alone.
  Use use;
  use.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpuAfter = 0;
  long wakeUpsAfter = 0;
  for (pid_t p : mpvs) {
    cpuAfter += cpuSecondsOf(p);
    wakeUpsAfter += wakeUpsOf(p);
  }
  use.cpuPercent = (cpuAfter - cpuBefore) / use.seconds * 100;
  use.wakeUpsPerSecond = static_cast<double>(wakeUpsAfter - wakeUpsBefore) / use.seconds;
  // Done after the last readings, since a reaped process has no /proc entry. Waiting for each one
  // also keeps it from using CPU during the next run.
  for (pid_t p : mpvs) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  return use;
}

// One row: the player, then the mpv commands, one after the other.
bool compare(const std::string& label, const std::string& address, const std::vector<Box>& boxes, int fps,
             double seconds) {
  const PlayerRun ours = playerPlays(address, boxes, seconds);
  if (!ours.playing) {
    std::printf("%s: the player showed no picture within 20 s\n", label.c_str());
    return false;
  }
  const Use null = mpvPlays(address, boxes, "null", seconds);
  const Use x11 = mpvPlays(address, boxes, "x11", seconds);
  // Starts at the largest value so that the first count replaces it.
  uint64_t fewest = UINT64_MAX, all = 0;
  for (uint64_t p : ours.pictures) {
    fewest = std::min(fewest, p);
    all += p;
  }
  // Worked out from the nominal rate: 25 fps over 10 s is 250 pictures, of which 240 shown would
  // print as 96.0 %.
  const double sent = fps * ours.use.seconds;
  std::printf("%s: player %.1f %% of one core, mpv --vo=null %.1f %%, mpv --vo=x11 %.1f %%; "
              "ratio %.2f to null, %.2f to x11\n",
              label.c_str(), ours.use.cpuPercent, null.cpuPercent, x11.cpuPercent,
              null.cpuPercent > 0 ? ours.use.cpuPercent / null.cpuPercent : 0.0,
              x11.cpuPercent > 0 ? ours.use.cpuPercent / x11.cpuPercent : 0.0);
  // Rate times seconds gives back the number of wake-ups, which is divided by the pictures of all
  // streams: 150/s over 10 s with four streams of 250 pictures is 1500 / 1000 = 1.50.
  std::printf("%s: pictures per stream at least %llu of %.0f sent (%.1f %%), %lu frames drawn; "
              "wake-ups %.0f/s = %.2f per picture, main thread %.2f per picture (mpv --vo=null %.0f/s, --vo=x11 %.0f/s)\n",
              label.c_str(), static_cast<unsigned long long>(fewest), sent, sent > 0 ? fewest / sent * 100 : 0.0,
              ours.frames, ours.use.wakeUpsPerSecond,
              all > 0 ? ours.use.wakeUpsPerSecond * ours.use.seconds / static_cast<double>(all) : 0.0,
              all > 0 ? ours.use.mainWakeUpsPerSecond * ours.use.seconds / static_cast<double>(all) : 0.0,
              null.wakeUpsPerSecond, x11.wakeUpsPerSecond);
  std::printf("%s: longest main-loop gap %.1f ms (own work %.1f ms)\n", label.c_str(), ours.longestGapMs,
              ours.longestOwnMs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK takes its own options out of argv here, so the positional arguments are read afterwards.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "stream_bench: no display (run under xvfb-run)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  testing::TestStreamServer server;
  std::printf("server %s (640x360, 25 fps)\n", server.address().c_str());

  {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1200);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    auto screen = std::make_unique<EmulatorScreen>(document(server.address(), {kMiddle}));
    gtk_container_add(GTK_CONTAINER(window), screen->widget());
    gtk_widget_show_all(window);

    // The first start is awaited but not timed; the rounds below measure re-enabling.
    if (!iterateUntil([&] { return showsPicture(*screen); }, 20)) {
      std::fprintf(stderr, "stream_bench: no picture within 20 s\n");
      return 1;
    }

    // 1. Enable to first picture.
    std::vector<double> firstPicture;
    for (int i = 0; i < rounds; ++i) {
      setEnabled(*screen, false);
      // The old picture must be gone, or it would be taken for the new one at once. Waiting for
      // the release chain keeps the previous round's teardown out of the next timing.
      iterateUntil([&] { return !showsPicture(*screen) && MediaReleaseChain::instance().idle(); }, 10);
      iterateFor(0.3);
      // Taken before the flag changes, so the time includes the redraw that picks it up.
      const auto start = Clock::now();
      setEnabled(*screen, true);
      if (!iterateUntil([&] { return showsPicture(*screen); }, 10)) {
        std::fprintf(stderr, "stream_bench: no picture within 10 s of enabling\n");
        return 1;
      }
      firstPicture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(firstPicture.begin(), firstPicture.end());
    // The list is sorted, so its ends are the extremes. With 5 rounds the median is index 2; an
    // even number takes the upper of the two middle values.
    std::printf("enable to first picture: median %.0f ms, min %.0f ms, max %.0f ms (%d rounds)\n",
                firstPicture[firstPicture.size() / 2], firstPicture.front(), firstPicture.back(), rounds);
    screen.reset();
    iterateUntil([] { return MediaReleaseChain::instance().idle(); }, 10);
    gtk_widget_destroy(window);
    iterateFor(0.5);
  }

  // 2. CPU and wake-ups beside mpv.
  bool ok = compare("one 640x360 stream", server.address(), {kMiddle}, 25, seconds);
  // Ended before the larger stream starts, so that two servers do not share the machine's CPU
  // during the next rows.
  server.kill();
  testing::TestStreamServer::Config hd;
  hd.width = 1280;
  hd.height = 720;
  testing::TestStreamServer wide(hd);
  // &= still calls compare after an earlier failure, so one failed row does not suppress the rest.
  ok &= compare("one 1280x720 stream", wide.address(), {{320, 240, 1280, 720}}, 25, seconds);
  // A two by two grid covering 1920x1080 of the canvas, each box showing the picture at three
  // quarters of its size.
  ok &= compare("four 1280x720 streams at 960x540", wide.address(),
                {{0, 0, 960, 540}, {960, 0, 960, 540}, {0, 540, 960, 540}, {960, 540, 960, 540}}, 25, seconds);
  // The status tells whether the player showed its pictures in each row; the measured figures do
  // not affect it.
  return ok ? 0 : 1;
}
