// Start-up of the player against a bare GTK window, under one X server and
// one session bus (as on a desktop):
// from exec to the first frame that shows the demo's first page (the player
// logs it with a monotonic time when QEN_R_STARTUP_TIMING=1), and the
// process's memory (PSS) at that moment; the same for a bare window's first
// frame. Run under a virtual display:
//   xvfb-run -a -s '-screen 0 1920x1200x24' ./build/startup_bench [rounds]
// Then the same under the cage kiosk compositor on a headless Wayland output,
// and the boot of the service's command to READY=1 (bench/cage_startup.h);
// skipped with a line when cage or grim is missing.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cage_startup.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

struct Sample {
  double ms = 0;
  long pssKiB = 0;
  double firstFrameMs = 0;  // the player's first frame (its splash)
};

long long timeAfter(const std::string& line, const std::string& marker) {
  auto at = line.find(marker);
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + marker.size());
}

std::optional<Sample> runOnce(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
                              const std::string& marker, const TempDir& home) {
  env["HOME"] = home.path();
  env["XDG_DATA_HOME"] = home / "data";
  env["XDG_CONFIG_HOME"] = home / "config";
  env["XDG_CACHE_HOME"] = home / "cache";
  env["NO_AT_BRIDGE"] = "1";
  const long long started = g_get_monotonic_time();
  PlayerProcess process(argv, env);
  auto line = process.waitForText(marker, 30000);
  if (!line) {
    std::fprintf(stderr, "%s did not report \"%s\":\n%s\n", argv[0].c_str(), marker.c_str(), process.output().c_str());
    return std::nullopt;
  }
  Sample sample;
  sample.pssKiB = pssKiB(process.pid());
  sample.ms = static_cast<double>(timeAfter(*line, marker) - started) / 1000.0;
  const std::string frameMarker = "[qen-r] timing: first frame ";
  if (auto frame = process.waitForText(frameMarker, 0))
    sample.firstFrameMs = static_cast<double>(timeAfter(*frame, frameMarker) - started) / 1000.0;
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string build = QEN_BUILD_DIR;
  const std::vector<std::string> player = {build + "/qen_r_player", build + "/demo.vesk"};
  const std::vector<std::string> bare = {build + "/bare_window_probe"};
  std::map<std::string, std::string> playerEnv = {{"QEN_R_STARTUP_TIMING", "1"},
                                                  {"QEN_R_SINGLE_INSTANCE_PORT", "47917"}};
  std::map<std::string, std::string> bareEnv;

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
  std::vector<double> playerMs, bareMs, playerPss, barePss, playerFrameMs, timeRatios, memoryRatios;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
    auto b = runOnce(bare, bareEnv, "first frame ", bareHome);
    auto p = runOnce(player, playerEnv, "[qen-r] timing: first page ", playerHome);
    if (!b || !p) return 1;
    if (round < 0) continue;
    bareMs.push_back(b->ms);
    barePss.push_back(static_cast<double>(b->pssKiB));
    playerMs.push_back(p->ms);
    playerPss.push_back(static_cast<double>(p->pssKiB));
    playerFrameMs.push_back(p->firstFrameMs);
    timeRatios.push_back(p->ms / b->ms);
    memoryRatios.push_back(static_cast<double>(p->pssKiB) / static_cast<double>(b->pssKiB));
    std::printf("round %d: player %.0f ms (splash at %.0f ms) %ld KiB, bare window %.0f ms %ld KiB\n", round + 1, p->ms,
                p->firstFrameMs, p->pssKiB, b->ms, b->pssKiB);
  }
  const double pm = median(playerMs), bm = median(bareMs), pp = median(playerPss), bp = median(barePss);
  std::printf("\nmedian of %d rounds\n", rounds);
  std::printf("  exec -> first page presented: %.0f ms   bare window first frame: %.0f ms   ratio %.2f\n", pm, bm, pm / bm);
  std::printf("  exec -> player's first frame (splash): %.0f ms\n", median(playerFrameMs));
  std::printf("  PSS then:                     %.1f MiB  bare window:             %.1f MiB  ratio %.2f\n", pp / 1024,
              bp / 1024, pp / bp);
  std::printf("  median of the rounds' own ratios: time %.2f, memory %.2f\n", median(timeRatios), median(memoryRatios));
  std::fflush(stdout);
  return qen::bench::runCageStartup(rounds, build) ? 0 : 1;
}
