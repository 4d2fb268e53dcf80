// A big bundle pushed by tools/push-project to a room of players at once,
// beside the same bundle pushed to one player: real qen_r_player processes
// on this machine, each with its own ports. The figure is the time from the
// push's first connection to the last panel showing the project: upload,
// HASH verification, notice, and the panel's status file naming the new
// project as shown (the tool's own check and the local SHA-256 come before
// and are not counted; the whole tool's wall time is printed beside it).
// Beside the times, the CPU that each push cost: the players' (from /proc)
// and the tool's with its checker. On one machine the panels share its cores,
// so the ten pushes cannot take less wall time than their CPU over the cores;
// in a real room each panel has its own.
// Run under a virtual display:
//   xvfb-run -a -s '-screen 0 1920x1200x24' ./build/room_push_bench [rounds=3] [megabytes=50] [panels=10]
#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/panel_room.h"
#include "support/player_process.h"
#include "support/temp_dir.h"

using namespace qen::testing;

namespace {

const std::string kBuild = QEN_BUILD_DIR;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = all.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(all.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children that have ended (the tool and its checker).
double endedChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The demo bundle with `extraBytes` of incompressible data stored beside it.
bool writeBigBundle(const std::string& path, size_t extraBytes) {
  std::filesystem::copy_file(kBuild + "/demo.vesk", path, std::filesystem::copy_options::overwrite_existing);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  if (!archive) return false;
  auto* bytes = static_cast<unsigned char*>(malloc(extraBytes));
  std::mt19937 random(7);
  for (size_t i = 0; i < extraBytes; ++i) bytes[i] = static_cast<unsigned char>(random());
  zip_source_t* source = zip_source_buffer(archive, bytes, extraBytes, 1);  // libzip frees it
  zip_int64_t index = zip_file_add(archive, "images/padding.bin", source, ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_discard(archive);
    return false;
  }
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  return zip_close(archive) == 0;
}

struct Push {
  double seconds = 0;      // the tool's own figure: first connection to the last panel shown
  double toolSeconds = 0;  // the whole tool, check included
  double playersCpu = 0;   // CPU seconds of the players pushed to
  double toolCpu = 0;      // CPU seconds of the tool and its checker
};

// push-project with the bundle under `name` to `addresses`; nothing when a panel failed.
std::optional<Push> push(const std::string& bundle, const std::string& name, const std::string& addresses,
                         const std::vector<int>& pids) {
  const size_t panels = pids.size();
  auto playersCpu = [&pids] {
    double sum = 0;
    for (int pid : pids) sum += cpuSeconds(pid);
    return sum;
  };
  const double playersBefore = playersCpu(), toolBefore = endedChildrenCpuSeconds();
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QEN_SOURCE_DIR) + "/tools/push-project",
                                bundle,            "--name",
                                name,              "--to",
                                addresses,         "--render-tool",
                                kBuild + "/qen_r_render",
                                // The check is not part of the figure: its verdict must not stop it either.
                                "--force",         "--show-timeout",
                                "300"};
  const gint64 started = g_get_monotonic_time();
  PlayerProcess tool(argv, {});
  auto status = tool.waitForExit(900000);
  tool.waitForLine([](const std::string&) { return false; }, 1000);
  Push result;
  result.toolSeconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
  runUntil([] { return false; }, 1000);  // the panels finish what the push started (status reads, workers)
  result.playersCpu = playersCpu() - playersBefore;
  result.toolCpu = endedChildrenCpuSeconds() - toolBefore;
  const std::regex summary("^(\\d+) of (\\d+) panels? show .*, ([\\d.]+) s after the push began$");
  for (const auto& line : tool.lines()) {
    std::smatch m;
    if (std::regex_match(line, m, summary) && std::stoul(m[1]) == panels && std::stoul(m[2]) == panels)
      result.seconds = std::stod(m[3]);
  }
  if (!status || *status != 0 || result.seconds <= 0) {
    std::fprintf(stderr, "push of %s to %s failed:\n%s\n", name.c_str(), addresses.c_str(), tool.output().c_str());
    return std::nullopt;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 50;
  const size_t count = argc > 3 ? static_cast<size_t>(std::max(2, std::atoi(argv[3]))) : 10;

  TempDir dir;
  const std::string bundle = dir / "room.vesk";
  if (!writeBigBundle(bundle, static_cast<size_t>(megabytes) << 20)) {
    std::fprintf(stderr, "cannot write the bundle %s\n", bundle.c_str());
    return 1;
  }
  const auto bytes = std::filesystem::file_size(bundle);
  std::printf("room_push_bench: a %ld MB bundle (%ju bytes) to %zu players at once and to one, %d rounds; "
              "load before: %s\n",
              megabytes, static_cast<uintmax_t>(bytes), count, rounds, loadAverage().c_str());

  // The room, and one more player for the single pushes: each one gets the
  // same work in both, a project replaced by a new one of the same size.
  PanelRoom room(kBuild + "/qen_r_player", count + 1);
  std::string why;
  if (!room.waitUntilReady(120000, &why)) {
    std::fprintf(stderr, "the players did not start:\n%s\n", why.c_str());
    return 1;
  }
  std::string roomAddresses;
  std::vector<int> roomPids;
  for (size_t i = 0; i < count; ++i) {
    roomAddresses += (i ? "," : "") + room[i].address();
    roomPids.push_back(room[i].process->pid());
  }
  const std::string single = room[count].address();
  const std::vector<int> singlePid{room[count].process->pid()};

  std::vector<double> one, all, oneTool, allTool, oneCpu, allCpu;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up: each player shows its first project
    const std::string name = "push-" + std::to_string(round) + ".vesk";
    auto o = push(bundle, "one-" + name, single, singlePid);
    auto a = push(bundle, "room-" + name, roomAddresses, roomPids);
    if (!o || !a) return 1;
    if (round == 0) continue;
    one.push_back(o->seconds);
    all.push_back(a->seconds);
    oneTool.push_back(o->toolSeconds);
    allTool.push_back(a->toolSeconds);
    oneCpu.push_back(o->playersCpu + o->toolCpu);
    allCpu.push_back(a->playersCpu + a->toolCpu);
    std::printf("round %d: one panel %.2f s, %zu panels %.2f s (whole tool, check included: %.2f s, %.2f s); "
                "CPU: one panel %.2f s player + %.2f s tool, %zu panels %.2f s players + %.2f s tool\n",
                round, o->seconds, count, a->seconds, o->toolSeconds, a->toolSeconds, o->playersCpu, o->toolCpu, count,
                a->playersCpu, a->toolCpu);
    std::fflush(stdout);
  }
  const double o = median(one), a = median(all);
  std::printf("\nmedian of %d rounds (upload + verify + notice + shown, first connection to the last panel showing it)\n",
              rounds);
  std::printf("  one panel: %.2f s\n", o);
  std::printf("  %zu panels: %.2f s\n", count, a);
  std::printf("  ratio %zu / one: %.2f\n", count, a / o);
  std::printf("  whole tool (check and local hash included): one %.2f s, %zu panels %.2f s\n", median(oneTool), count,
              median(allTool));
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const double floorSeconds = median(allCpu) / static_cast<double>(std::max(1L, cores));
  std::printf("  CPU of a push (players, tool and checker): one %.2f s, %zu panels %.2f s; on %ld cores the %zu "
              "pushes need at least %.2f s, a ratio of at least %.2f on this machine\n",
              median(oneCpu), count, median(allCpu), cores, count, floorSeconds, floorSeconds / o);
  std::printf("load after: %s\n", loadAverage().c_str());
  return 0;
}
