// Loads a generated bundle of about 200 images (about 60 MB) with a 2 MB
// project.json and prints the loader's time next to `unzip -o -q` of the same
// bundle, measured in the same run: wall time, and for the loader also the
// CPU time of the process (user + system), which a busy second core does not hide.
// Then checks the same bundle as `qen_r_render --check` does (load with fonts,
// every check, scratch folder removed) and prints that time against the load's.

#include <glib.h>
#include <sys/resource.h>
#include <time.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/paths.h"
#include "core/task.h"
#include "services/check/project_check.h"
#include "services/project/project_loader.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

// Picture-like bytes: partly compressible, like real PNG and JPEG files.
std::string pictureBytes(std::mt19937& rng, size_t size) {
  std::string out(size, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i % 4 == 0) ? 0 : byte(rng));
  return out;
}

std::string projectJson(size_t targetBytes, int images) {
  Json doc = Json::object();
  doc["global_width"] = 1920;
  doc["global_height"] = 1200;
  doc["pages"] = Json::array();
  int n = 0;
  while (doc.dump().size() < targetBytes) {
    Json page = {{"id", "page" + std::to_string(n)}, {"name", "Page " + std::to_string(n)}, {"elements", Json::array()}};
    for (int e = 0; e < 100; ++e, ++n) {
      Json style = {{"left", std::to_string(e * 10) + "px"}, {"top", "20px"}, {"width", "200px"}, {"height", "80px"},
                    {"background-color", "#336699"}, {"text", "Button " + std::to_string(n)},
                    {"font-family", "Tahoma"}, {"image", "C:\\Project\\Images\\img" + std::to_string(n % images) + ".png"}};
      page["elements"].push_back({{"id", "e" + std::to_string(n)},
                                  {"type", "button"},
                                  {"states", {{"1", style}, {"2", style}}},
                                  {"attributes", {{"LinkID", std::to_string(n)}}}});
    }
    doc["pages"].push_back(page);
  }
  return doc.dump();
}

void writeBundle(const std::string& path) {
  std::mt19937 rng(42);
  std::vector<std::string> contents;
  const int images = 200;
  for (int i = 0; i < images; ++i) contents.push_back(pictureBytes(rng, 300 * 1024));
  contents.push_back(projectJson(2 * 1024 * 1024, images));
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (int i = 0; i < images; ++i) {
    auto* src = zip_source_buffer(z, contents[i].data(), contents[i].size(), 0);
    zip_file_add(z, ("images/img" + std::to_string(i) + ".png").c_str(), src, 0);
  }
  auto* src = zip_source_buffer(z, contents.back().data(), contents.back().size(), 0);
  zip_file_add(z, "project.json", src, 0);
  zip_close(z);
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall;
  double cpu;
};

Timing loaderTiming(const std::string& bundle) {
  // Timed until the document is in the caller's hands; freeing it is not part of loading.
  ProjectDocument document;
  Clock::time_point end;
  bool done = false;
  auto flow = [](std::string bundle, ProjectDocument& out, Clock::time_point& end, bool& done) -> Task<void> {
    out = co_await ProjectLoader::loadForEmulator(bundle, [](double) {});
    end = Clock::now();
    done = true;
  };
  double cpuStart = processCpuSeconds();
  auto start = Clock::now();
  TaskScope scope;
  scope.spawn(flow(bundle, document, end, done));
  while (!done) g_main_context_iteration(nullptr, TRUE);
  double cpu = processCpuSeconds() - cpuStart;
  return {std::chrono::duration<double>(end - start).count(), cpu};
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

// A load with nothing unpacked before, as of a bundle pushed for the first
// time: the check unpacks afresh too, while the loads above reuse the
// version the first one unpacked.
Timing freshLoaderTiming(const std::string& bundle) {
  ProjectLoader::waitForCleanup();
  const std::string workspace = ProjectLoader::workspaceFor(bundle);
  paths::removeTree(workspace);
  paths::removeTree(paths::join(paths::dirname(workspace), "." + paths::basename(workspace) + ".v"));
  return loaderTiming(bundle);
}

Timing checkTiming(const std::string& bundle, size_t& findings) {
  double cpuStart = processCpuSeconds();
  auto start = Clock::now();
  CheckReport report = ProjectCheck::run(bundle);
  auto end = Clock::now();
  findings = report.findings().errors() + report.findings().warnings();
  return {std::chrono::duration<double>(end - start).count(), processCpuSeconds() - cpuStart};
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
  writeBundle(bundle);
  std::printf("bundle: %s\n", bundle.c_str());

  unzipTiming(bundle, dir + "/warm");  // page cache warm for both
  std::vector<double> loader, loaderCpu, unzip, unzipCpu;
  for (int i = 0; i < 5; ++i) {
    // The previous load's workspace is still being deleted in the background:
    // let it end, so that it competes with neither measurement.
    ProjectLoader::waitForCleanup();
    Timing z = unzipTiming(bundle, dir + "/unzipped");
    unzip.push_back(z.wall);
    unzipCpu.push_back(z.cpu);
    Timing t = loaderTiming(bundle);
    loader.push_back(t.wall);
    loaderCpu.push_back(t.cpu);
  }
  std::vector<double> check, checkCpu, fresh;
  size_t findings = 0;
  for (int i = 0; i < 5; ++i) {
    fresh.push_back(freshLoaderTiming(bundle).wall);
    ProjectLoader::waitForCleanup();
    Timing c = checkTiming(bundle, findings);
    check.push_back(c.wall);
    checkCpu.push_back(c.cpu);
  }
  double f = median(fresh);
  double l = median(loader), lc = median(loaderCpu), u = median(unzip), uc = median(unzipCpu);
  double c = median(check), cc = median(checkCpu);
  std::printf("loader (unpack + decode + passes): %.3f s wall, %.3f s CPU (medians of 5)\n", l, lc);
  std::printf("unzip -o -q:                        %.3f s wall, %.3f s CPU (medians of 5)\n", u, uc);
  std::printf("ratio loader / unzip (wall):        %.2f (goal <= 0.50)\n", l / u);
  std::printf("check (load with fonts + checks):   %.3f s wall, %.3f s CPU (medians of 5, %zu findings)\n", c, cc,
              findings);
  std::printf("loader, nothing unpacked before:    %.3f s wall (median of 5)\n", f);
  std::printf("ratio check / fresh load (wall):    %.2f (goal <= 1.00)\n", c / f);
  std::printf("ratio check / loader (wall):        %.2f\n", c / l);
  ProjectLoader::waitForCleanup();
  paths::removeTree(dir);
  return 0;
}
