// Loads a generated bundle of about 60 MB of real pictures (JPEG photos and
// PNG interface pictures, bench/picture_bundle.h) with a 2 MB project.json and
// prints the loader's time next to `unzip -o -q` of the same bundle, measured
// in the same run: wall time, and for the loader also the CPU time of the
// process (user + system), which a busy second core does not hide. Two loads:
// a new version of the bundle (unpacked afresh, as after an upload that
// replaced it) and the same bundle opened again unchanged (its workspace
// reused). The time is the user's wait: from the call to the document in the
// caller's hands. The replaced version's deletion runs in the background
// after that; it is waited for between runs and timed on its own.
// Then checks the same bundle as `qen_r_render --check` does (load with fonts,
// every check, scratch folder removed) and prints that time against a fresh
// load's. A 16 ms main-loop timer runs through every load (bench/stall_probe.h).

#include <glib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/paths.h"
#include "core/task.h"
#include "services/check/project_check.h"
#include "services/project/project_loader.h"
#include "picture_bundle.h"
#include "stall_probe.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall;
  double cpu;
};

// Timed until the document is in the caller's hands; freeing it is not part
// of loading. The stall probe's timer runs on the same main loop meanwhile.
Timing loaderTiming(const std::string& bundle, bench::StallProbe& probe) {
  ProjectDocument document;
  Clock::time_point end;
  bool done = false;
  auto flow = [](std::string bundle, ProjectDocument& out, Clock::time_point& end, bool& done) -> Task<void> {
    out = co_await ProjectLoader::loadForEmulator(bundle, [](double) {});
    end = Clock::now();
    done = true;
  };
  probe.outside([] {});
  double cpuStart = processCpuSeconds();
  auto start = Clock::now();
  TaskScope scope;
  scope.spawn(flow(bundle, document, end, done));
  while (!done) g_main_context_iteration(nullptr, TRUE);
  double cpu = processCpuSeconds() - cpuStart;
  return {std::chrono::duration<double>(end - start).count(), cpu};
}

// The replaced version's deletion, left to the background after a load: how
// long it still runs (not part of the load's figure).
double cleanupSeconds(bench::StallProbe& probe) {
  double seconds = 0;
  probe.outside([&] {
    auto start = Clock::now();
    ProjectLoader::waitForCleanup();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  return seconds;
}

double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

Timing unzipTiming(const std::string& bundle, const std::string& out) {
  double cpuStart = childrenCpuSeconds();
  auto start = Clock::now();
  std::string cmd = "unzip -o -q '" + bundle + "' -d '" + out + "'";
  int status = 0;
  if (!g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, &status, nullptr) || status != 0) {
    std::fprintf(stderr, "unzip failed\n");
    return {-1, -1};
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), childrenCpuSeconds() - cpuStart};
}

// A new version of the bundle, as an upload that replaced it leaves it: same
// bytes, a new modification time. Its load unpacks afresh into a new version
// of the workspace and hands the one it replaces to the background deletion.
void replaceBundle(const std::string& bundle, int generation) {
  const time_t base = 1700000000 + generation;
  utimbuf times{base, base};
  utime(bundle.c_str(), &times);
}

Timing checkTiming(const std::string& bundle, size_t& findings) {
  double cpuStart = processCpuSeconds();
  auto start = Clock::now();
  CheckReport report = ProjectCheck::run(bundle);
  auto end = Clock::now();
  findings = report.findings().errors() + report.findings().warnings();
  return {std::chrono::duration<double>(end - start).count(), processCpuSeconds() - cpuStart};
}

double fileMegabytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1e6 : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  gchar* tmp = g_dir_make_tmp("qen-loader-bench-XXXXXX", nullptr);
  std::string dir = tmp;
  g_free(tmp);
  std::string bundle = dir + "/bench.vesk";
  const std::string holds = bench::PictureBundle::write(bundle);
  std::printf("bundle: %s, %.1f MB: %s\n", bundle.c_str(), fileMegabytes(bundle),
              holds.c_str());
  std::printf("deletion of the replaced workspace version: outside the timed part (the loader hands it to the "
              "background; it is waited for between runs and timed on its own below)\n");

  bench::StallProbe probe;
  probe.outside([&] { unzipTiming(bundle, dir + "/warm"); });  // page cache warm for both
  int generation = 0;
  std::vector<double> fresh, freshCpu, reused, reusedCpu, unzip, unzipCpu, cleanup;
  for (int i = 0; i < 5; ++i) {
    Timing z{};
    probe.outside([&] { z = unzipTiming(bundle, dir + "/unzipped"); });
    unzip.push_back(z.wall);
    unzipCpu.push_back(z.cpu);
    replaceBundle(bundle, ++generation);
    probe.phase("fresh");
    Timing f = loaderTiming(bundle, probe);
    fresh.push_back(f.wall);
    freshCpu.push_back(f.cpu);
    cleanup.push_back(cleanupSeconds(probe));
    probe.phase("reused");
    Timing r = loaderTiming(bundle, probe);
    reused.push_back(r.wall);
    reusedCpu.push_back(r.cpu);
    cleanupSeconds(probe);
  }
  const bench::StallProbe::Longest stall = probe.longest();

  std::vector<double> check, checkCpu, freshForCheck;
  size_t findings = 0;
  for (int i = 0; i < 5; ++i) {
    replaceBundle(bundle, ++generation);
    freshForCheck.push_back(loaderTiming(bundle, probe).wall);
    ProjectLoader::waitForCleanup();
    Timing c = checkTiming(bundle, findings);
    check.push_back(c.wall);
    checkCpu.push_back(c.cpu);
  }
  const double f = median(fresh), fc = median(freshCpu), r = median(reused), rc = median(reusedCpu);
  const double u = median(unzip), uc = median(unzipCpu), ff = median(freshForCheck);
  const double c = median(check), cc = median(checkCpu);
  std::printf("loader (unpack + decode + passes): %.3f s wall, %.3f s CPU (medians of 5; a new version, unpacked afresh)\n",
              f, fc);
  std::printf("unzip -o -q:                        %.3f s wall, %.3f s CPU (medians of 5)\n", u, uc);
  std::printf("ratio loader / unzip (wall):        %.2f (goal <= 0.50)\n", f / u);
  std::printf("reopened unchanged (reused):        %.3f s wall, %.3f s CPU (medians of 5)\n", r, rc);
  std::printf("ratio reopened / unzip (wall):      %.3f (goal <= 0.10)\n", r / u);
  std::printf("replaced version's deletion after a load: %.3f s (median of 5, in the background)\n", median(cleanup));
  std::printf("longest main-loop gap while loading: %.1f ms (own work %.1f ms; in \"%s\")\n", stall.gap, stall.own,
              stall.gapPhase.c_str());
  std::printf("check (load with fonts + checks):   %.3f s wall, %.3f s CPU (medians of 5, %zu findings)\n", c, cc,
              findings);
  std::printf("loader, nothing unpacked before:    %.3f s wall (median of 5)\n", ff);
  std::printf("ratio check / fresh load (wall):    %.2f (goal <= 1.00)\n", c / ff);
  std::printf("ratio check / loader (wall):        %.2f\n", c / f);
  ProjectLoader::waitForCleanup();
  paths::removeTree(dir);
  return 0;
}
