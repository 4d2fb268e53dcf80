#pragma once

// The unit the drawing benchmarks are quoted in: one full-screen (1920 x
// 1200) blended blit of an image onto another. bench/run measures it once
// per run (the blit_unit program) and hands it to every benchmark through
// QEN_BENCH_BLIT_WALL_MS and QEN_BENCH_BLIT_CPU_MS, so that "× blit" means
// the same thing in every row; a benchmark run alone measures it itself.

#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace qen::bench {

struct BlitUnit {
  double wallMs = 0, cpuMs = 0;
  bool fromRun = false;  // handed over by bench/run rather than measured here
};

inline double threadCpuMsForBlit() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The median of `count` blits.
inline BlitUnit measureBlit(int count = 60) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1200);
  cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1200);
  cairo_t* s = cairo_create(source);
  cairo_set_source_rgba(s, 0.2, 0.4, 0.6, 0.7);
  cairo_paint(s);
  cairo_destroy(s);
  std::vector<double> walls, cpus;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMsForBlit();
    cairo_t* cr = cairo_create(target);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cpus.push_back(threadCpuMsForBlit() - cpuStart);
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  cairo_surface_destroy(source);
  cairo_surface_destroy(target);
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2], false};
}

// This run's unit: the one bench/run measured, else a measurement now.
inline BlitUnit blitUnit() {
  const char* wall = std::getenv("QEN_BENCH_BLIT_WALL_MS");
  const char* cpu = std::getenv("QEN_BENCH_BLIT_CPU_MS");
  if (wall && cpu && std::atof(wall) > 0 && std::atof(cpu) > 0) return {std::atof(wall), std::atof(cpu), true};
  return measureBlit();
}

}  // namespace qen::bench
