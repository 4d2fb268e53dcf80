// Start-up of the player against a bare GTK window, under one X server and
// one session bus (as on a desktop), as the screen shows it: a connection of
// its own watches the screen with the DAMAGE extension (bench/screen_watch.h)
// and takes the time when the window's pixels first equal a picture of the
// splash (the bare window: of its content), taken in a warm-up round. Times
// from exec: the splash on screen, the first page drawn and ready under the
// splash (the player's own log after that frame: the splash covers it), the
// first page on screen once the splash has gone; PSS at the first page. The
// order of the pair alternates each round.
// Then a project pushed to the running player as tools/push-project does it
// (the file in its uploads folder, the notice line on its TCP notice port):
// notice -> the project's first page on screen, for the demo and for a 60 MB
// bundle of real pictures (bench/picture_bundle.h) beside `unzip` of it, each
// pushed new and then reopened unchanged.
// Run under a virtual display:
//   xvfb-run -a -s '-screen 0 1920x1200x24' ./build/startup_bench [rounds]
// Then the same under the cage kiosk compositor on a headless Wayland output,
// and the boot of the service's command to READY=1 (bench/cage_startup.h);
// skipped with a line when cage or grim is missing.
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cage_startup.h"
#include "support/player_process.h"
#include "support/temp_dir.h"
#include "support/free_port.h"
#include "picture_bundle.h"
#include "screen_watch.h"

using namespace qen::testing;
using qen::bench::ScreenWatch;

namespace {

const int kWaitMs = 30000;

long long timeAfter(const std::string& line, const std::string& marker) {
  auto at = line.find(marker);
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + marker.size());
}

double msSince(long long started, long long at) { return static_cast<double>(at - started) / 1000.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Lets the main loop run for a while (the screen watch and the processes' output go on).
void settle(int ms) {
  const long long until = g_get_monotonic_time() + ms * 1000LL;
  runUntil([&] { return g_get_monotonic_time() >= until; }, ms + 1000);
}

std::map<std::string, std::string> withHome(std::map<std::string, std::string> env, const TempDir& home) {
  env["HOME"] = home.path();
  env["XDG_DATA_HOME"] = home / "data";
  env["XDG_CONFIG_HOME"] = home / "config";
  env["XDG_CACHE_HOME"] = home / "cache";
  env["NO_AT_BRIDGE"] = "1";
  return env;
}

// The pictures the rounds look for, taken in the warm-up round.
struct References {
  ScreenWatch::Picture bare, splash, page;
};

struct PlayerSample {
  double splashMs = 0;     // exec -> the splash on screen
  double readyMs = 0;      // exec -> the first page drawn under the splash (the player's log)
  double pageShownMs = 0;  // exec -> the first page on screen, after the splash
  double ownFirstFrameMs = 0;
  long pssKiB = 0;
};

struct BareSample {
  double shownMs = 0;
  double ownFirstFrameMs = 0;
  long pssKiB = 0;
};

std::optional<BareSample> runBare(ScreenWatch& watch, const std::string& program,
                                  const std::map<std::string, std::string>& env, References* take) {
  const long long started = g_get_monotonic_time();
  PlayerProcess process({program}, env);
  auto line = process.waitForText("first frame ", kWaitMs);
  if (!line) {
    std::fprintf(stderr, "the bare window did not report its first frame:\n%s\n", process.output().c_str());
    return std::nullopt;
  }
  BareSample sample;
  sample.ownFirstFrameMs = msSince(started, timeAfter(*line, "first frame "));
  if (take) {
    settle(700);
    take->bare = watch.grab();
    return sample;
  }
  if (!runUntil([&] { return watch.seenAt("bare").has_value(); }, kWaitMs)) {
    std::fprintf(stderr, "the bare window's picture was never seen on screen (%s)\n",
                 watch.damaged() ? "the screen was drawn on" : "no damage reported");
    return std::nullopt;
  }
  sample.pssKiB = pssKiB(process.pid());
  sample.shownMs = msSince(started, *watch.seenAt("bare"));
  return sample;
}

std::optional<PlayerSample> runPlayer(ScreenWatch& watch, const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env, References* take) {
  const long long started = g_get_monotonic_time();
  PlayerProcess process(argv, env);
  const std::string frameMarker = "[qen-r] timing: first frame ", pageMarker = "[qen-r] timing: first page ";
  auto frame = process.waitForText(frameMarker, kWaitMs);
  auto page = frame ? process.waitForText(pageMarker, kWaitMs) : std::nullopt;
  if (!page) {
    std::fprintf(stderr, "the player did not report its first page:\n%s\n", process.output().c_str());
    return std::nullopt;
  }
  PlayerSample sample;
  sample.pssKiB = pssKiB(process.pid());
  sample.ownFirstFrameMs = msSince(started, timeAfter(*frame, frameMarker));
  sample.readyMs = msSince(started, timeAfter(*page, pageMarker));
  if (take) {
    // The splash stays for its 3 s; the page shows once it has gone.
    settle(300);
    take->splash = watch.grab();
    if (!process.waitForText("[qen-r] splash hidden", kWaitMs)) return std::nullopt;
    settle(1500);
    take->page = watch.grab();
    return sample;
  }
  if (!runUntil([&] { return watch.seenAt("splash").has_value() && watch.seenAt("page").has_value(); }, kWaitMs)) {
    std::fprintf(stderr, "the player's %s was never seen on screen\n", watch.seenAt("splash") ? "page" : "splash");
    return std::nullopt;
  }
  sample.splashMs = msSince(started, *watch.seenAt("splash"));
  sample.pageShownMs = msSince(started, *watch.seenAt("page"));
  return sample;
}

// ---------------------------------------------------------------- pushes

bool sendNotice(int port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const std::string line = "new project downloaded: " + name + "\n";
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  return ok;
}

double unzipMs(const std::string& bundle, const std::string& out) {
  const long long started = g_get_monotonic_time();
  std::string cmd = "unzip -o -q '" + bundle + "' -d '" + out + "'";
  int status = 0;
  if (!g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, &status, nullptr) || status != 0) return -1;
  return msSince(started, g_get_monotonic_time());
}

struct Push {
  double shownMs = -1;               // notice -> the page on screen
  double loadedMs = -1, readyMs = -1;  // notice -> the loader's document, -> the page ready (the player's log)
};

class PushedPlayer {
 public:
  // `files` (source, name) are in the uploads folder before the player starts:
  // its folder watcher would open files that arrive later by itself.
  PushedPlayer(const std::string& build, std::map<std::string, std::string> env, ScreenWatch& watch,
               const std::vector<std::pair<std::string, std::string>>& files)
      : _watch(watch), _uploads(_home / "uploads"), _port(freeLoopbackPort()) {
    std::filesystem::create_directories(_uploads);
    for (const auto& [source, name] : files)
      std::filesystem::copy_file(source, _uploads + "/" + name, std::filesystem::copy_options::overwrite_existing);
    env = withHome(std::move(env), _home);
    env["QEN_R_SINGLE_INSTANCE_PORT"] = std::to_string(freeLoopbackPort());
    env["QEN_R_UPLOADS_DIR"] = _uploads;
    env["QEN_R_NOTIFY_TCP_PORT"] = std::to_string(_port);
    env["QEN_R_FTP_PORT"] = std::to_string(freeLoopbackPort());
    env["QEN_R_UDP_DISCOVERY_PORT"] = std::to_string(freeLoopbackPort(SOCK_DGRAM));
    _process = std::make_unique<PlayerProcess>(std::vector<std::string>{build + "/qen_r_player"}, env);
  }
  bool ready() { return _process->waitForText("screens: boot start", kWaitMs).has_value(); }
  std::string output() const { return _process->output(); }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : _process->lines()) n += line.find(part) != std::string::npos;
    return n;
  }

  // Notice -> `expected` on screen; with none, waits for the project to show and takes its picture.
  std::optional<Push> notice(const std::string& name, ScreenWatch::Picture* expected, ScreenWatch::Picture* take) {
    const size_t from = _process->lines().size();
    if (expected) _watch.expect({{"page", *expected}});
    const long long started = g_get_monotonic_time();
    if (!sendNotice(_port, name)) return std::nullopt;
    Push push;
    if (expected) {
      if (!runUntil([&] { return _watch.seenAt("page").has_value(); }, 120000)) return std::nullopt;
      push.shownMs = msSince(started, *_watch.seenAt("page"));
    }
    if (!_process->waitForText("[qen-r] project shown: ", 120000, from)) return std::nullopt;
    if (auto loaded = _process->waitForText("[qen-r] timing: project loaded ", 0, from))
      push.loadedMs = msSince(started, timeAfter(*loaded, "[qen-r] timing: project loaded "));
    if (auto ready = _process->waitForText("[qen-r] timing: page ready ", 0, from))
      push.readyMs = msSince(started, timeAfter(*ready, "[qen-r] timing: page ready "));
    if (take) {
      settle(1500);
      *take = _watch.grab();
    }
    return push;
  }

 private:
  ScreenWatch& _watch;
  TempDir _home;
  std::string _uploads;
  int _port;
  std::unique_ptr<PlayerProcess> _process;
};

std::string pushLine(const std::vector<Push>& pushes) {
  std::vector<double> shown, loaded, ready;
  for (const auto& p : pushes) {
    shown.push_back(p.shownMs);
    loaded.push_back(p.loadedMs);
    ready.push_back(p.readyMs);
  }
  char text[200];
  std::snprintf(text, sizeof text, "median %.0f ms (document loaded at %.0f ms, page ready at %.0f ms; min %.0f, max %.0f)",
                median(shown), median(loaded), median(ready), *std::min_element(shown.begin(), shown.end()),
                *std::max_element(shown.begin(), shown.end()));
  return text;
}

bool runPushes(int rounds, const std::string& build, const std::map<std::string, std::string>& env, ScreenWatch& watch) {
  TempDir work;
  const std::string big = work / "big.vesk";
  const std::string holds = qen::bench::PictureBundle::write(big);
  std::vector<double> unzips;
  for (int i = 0; i < 3; ++i) unzips.push_back(unzipMs(big, work / "unzipped"));
  const double unzip = median(unzips);
  std::printf("\npushes to a running player (notice on TCP as tools/push-project sends it; the 60 MB bundle: %s)\n",
              holds.c_str());

  std::vector<std::pair<std::string, std::string>> files = {{build + "/demo.vesk", "demo-warm.vesk"},
                                                             {big, "big-warm.vesk"}};
  for (int round = 0; round < rounds; ++round) {
    files.emplace_back(build + "/demo.vesk", "demo-" + std::to_string(round) + ".vesk");
    files.emplace_back(big, "big-" + std::to_string(round) + ".vesk");
  }
  PushedPlayer player(build, env, watch, files);
  if (!player.ready()) {
    std::fprintf(stderr, "the pushed player did not show its start screen:\n%s\n", player.output().c_str());
    return false;
  }
  // Warm-up: each project once, to take the picture of its first page.
  ScreenWatch::Picture demoPage, bigPage;
  if (!player.notice("demo-warm.vesk", nullptr, &demoPage) || !player.notice("big-warm.vesk", nullptr, &bigPage)) {
    std::fprintf(stderr, "a warm-up push was not shown:\n%s\n", player.output().c_str());
    return false;
  }
  std::vector<Push> demoNew, demoAgain, bigNew, bigAgain;
  for (int round = 0; round < rounds; ++round) {
    // New files each round, as new uploads are; then the same files again, unchanged.
    const std::string demo = "demo-" + std::to_string(round) + ".vesk", bundle = "big-" + std::to_string(round) + ".vesk";
    auto a = player.notice(demo, &demoPage, nullptr);
    auto b = a ? player.notice(bundle, &bigPage, nullptr) : std::nullopt;
    auto c = b ? player.notice(demo, &demoPage, nullptr) : std::nullopt;
    auto d = c ? player.notice(bundle, &bigPage, nullptr) : std::nullopt;
    if (!d) {
      std::fprintf(stderr, "push round %d: a project was not seen on screen:\n%s\n", round + 1, player.output().c_str());
      return false;
    }
    demoNew.push_back(*a);
    bigNew.push_back(*b);
    demoAgain.push_back(*c);
    bigAgain.push_back(*d);
    std::printf("push round %d: demo %.0f ms, 60 MB bundle %.0f ms; reopened unchanged: demo %.0f ms, bundle %.0f ms\n",
                round + 1, a->shownMs, b->shownMs, c->shownMs, d->shownMs);
  }
  // Every open came from a notice: none from the folder watcher or elsewhere.
  const size_t opens = player.count("[qen-r] opening project: "), notices = 2 + 4 * static_cast<size_t>(rounds);
  if (opens != notices) {
    std::fprintf(stderr, "%zu projects opened for %zu notices:\n%s\n", opens, notices, player.output().c_str());
    return false;
  }
  auto shown = [](const std::vector<Push>& pushes) {
    std::vector<double> v;
    for (const auto& p : pushes) v.push_back(p.shownMs);
    return median(v);
  };
  std::printf("push of the demo, notice -> first page on screen: %s (goal <= 150 ms)\n", pushLine(demoNew).c_str());
  std::printf("push of the 60 MB bundle, notice -> first page on screen: %s\n", pushLine(bigNew).c_str());
  std::printf("  unzip -o -q of it: %.0f ms (median of 3); ratio %.2f (goal <= 0.60)\n", unzip, shown(bigNew) / unzip);
  std::printf("reopened unchanged, the 60 MB bundle: %s\n", pushLine(bigAgain).c_str());
  std::printf("  ratio to unzip %.3f (goal <= 0.10)\n", shown(bigAgain) / unzip);
  std::printf("reopened unchanged, the demo: %s\n", pushLine(demoAgain).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string build = QEN_BUILD_DIR;
  const std::vector<std::string> player = {build + "/qen_r_player", build + "/demo.vesk"};
  const std::string bare = build + "/bare_window_probe";
  std::map<std::string, std::string> playerEnv = {{"QEN_R_STARTUP_TIMING", "1"},
                                                  {"QEN_R_SINGLE_INSTANCE_PORT", "47917"}};
  std::map<std::string, std::string> bareEnv;

  ScreenWatch watch;
  if (!watch.ok()) {
    std::fprintf(stderr, "no X display with the DAMAGE extension\n");
    return 1;
  }

  // A session bus for both, as a desktop session has one; without it the
  // toolkit's application object would try to start one on every run.
  std::optional<PlayerProcess> bus;
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    bus.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                std::map<std::string, std::string>{});
    auto address = bus->waitForLine([](const std::string& l) { return l.find("unix:") == 0; }, 5000);
    if (!address) {
      std::fprintf(stderr, "no session bus: %s\n", bus->output().c_str());
      return 1;
    }
    playerEnv["DBUS_SESSION_BUS_ADDRESS"] = bareEnv["DBUS_SESSION_BUS_ADDRESS"] = *address;
  }

  // One home for all rounds: a device that has run the player before (its
  // font cache filled by the warm-up round, which is not counted).
  TempDir playerHome, bareHome;
  const auto playerRunEnv = withHome(playerEnv, playerHome), bareRunEnv = withHome(bareEnv, bareHome);
  References refs;
  if (!runBare(watch, bare, bareRunEnv, &refs) || !runPlayer(watch, player, playerRunEnv, &refs)) return 1;
  settle(500);
  std::printf("pictures taken in the warm-up round: the splash differs from the page in %.0f %% of the samples, "
              "the bare window from the splash in %.0f %%\n",
              100 * ScreenWatch::difference(refs.splash, refs.page), 100 * ScreenWatch::difference(refs.bare, refs.splash));

  std::vector<double> splash, ready, pageShown, ownFrame, bareShown, bareOwn, playerPss, barePss, splashRatios,
      readyRatios, memoryRatios;
  for (int round = 0; round < rounds; ++round) {
    const bool bareFirst = round % 2 == 0;
    std::optional<BareSample> b;
    std::optional<PlayerSample> p;
    auto measureBare = [&] {
      watch.expect({{"bare", refs.bare}});
      b = runBare(watch, bare, bareRunEnv, nullptr);
      settle(300);
    };
    auto measurePlayer = [&] {
      watch.expect({{"splash", refs.splash}, {"page", refs.page}});
      p = runPlayer(watch, player, playerRunEnv, nullptr);
      settle(300);
    };
    if (bareFirst) {
      measureBare();
      if (b) measurePlayer();
    } else {
      measurePlayer();
      if (p) measureBare();
    }
    if (!b || !p) return 1;
    splash.push_back(p->splashMs);
    ready.push_back(p->readyMs);
    pageShown.push_back(p->pageShownMs);
    ownFrame.push_back(p->ownFirstFrameMs);
    bareShown.push_back(b->shownMs);
    bareOwn.push_back(b->ownFirstFrameMs);
    playerPss.push_back(static_cast<double>(p->pssKiB));
    barePss.push_back(static_cast<double>(b->pssKiB));
    splashRatios.push_back(p->splashMs / b->shownMs);
    readyRatios.push_back(p->readyMs / b->shownMs);
    memoryRatios.push_back(static_cast<double>(p->pssKiB) / static_cast<double>(b->pssKiB));
    std::printf("round %d (%s first): player splash on screen %.0f ms, page ready under it %.0f ms, page on screen "
                "%.0f ms, %ld KiB; bare window on screen %.0f ms, %ld KiB\n",
                round + 1, bareFirst ? "bare" : "player", p->splashMs, p->readyMs, p->pageShownMs, p->pssKiB,
                b->shownMs, b->pssKiB);
  }
  const double sm = median(splash), rm = median(ready), bm = median(bareShown), pp = median(playerPss),
               bp = median(barePss);
  std::printf("\nmedian of %d rounds (frames as the X server shows them)\n", rounds);
  std::printf("  exec -> splash on screen: %.0f ms   bare window on screen: %.0f ms   ratio %.2f (goal <= 1.10)\n", sm, bm,
              sm / bm);
  std::printf("  exec -> first page ready under the splash: %.0f ms   ratio %.2f (goal <= 1.30)\n", rm, rm / bm);
  std::printf("  exec -> first page on screen once the splash has gone: %.0f ms\n", median(pageShown));
  std::printf("  the programs' own first-frame logs: player %.0f ms, bare window %.0f ms\n", median(ownFrame),
              median(bareOwn));
  std::printf("  PSS then:                     %.1f MiB  bare window:             %.1f MiB  ratio %.2f\n", pp / 1024,
              bp / 1024, pp / bp);
  std::printf("  median of the rounds' own ratios: splash %.2f, page ready %.2f, memory %.2f\n", median(splashRatios),
              median(readyRatios), median(memoryRatios));
  std::fflush(stdout);

  if (!runPushes(std::max(3, rounds / 2), build, playerEnv, watch)) return 1;
  return qen::bench::runCageStartup(rounds, build) ? 0 : 1;
}
