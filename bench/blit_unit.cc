// Measures the drawing benchmarks' unit once for a whole bench/run: the
// median of several hundred full-screen blended blits.

#include <cstdio>

#include "blit_unit.h"

int main() {
  qen::bench::measureBlit(20);  // warm the caches and the clock
  const auto unit = qen::bench::measureBlit(300);
  std::printf("full-screen OVER blit: %.3f ms wall, %.3f ms CPU\n", unit.wallMs, unit.cpuMs);
  return 0;
}
