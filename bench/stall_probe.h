#pragma once

// The stall probe the benchmarks share: how long the main loop was held.

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/glib_ptr.h"

namespace qen::bench {

// A 16 ms timer at the default priority, the turn a frame would want: the
// longest gap between two of its ticks is the longest the main loop was held.
// On a busy machine a gap also holds time in which this process waited for a
// core; the main thread's own CPU time in the gap bounds what its own work
// held the loop: the stall of its own is min(CPU time, gap - period). Gaps
// count for the phase under way when they end.
class StallProbe {
  using Clock = std::chrono::steady_clock;

 public:
  static constexpr double periodMs = 16;
  struct Longest {
    double gap = 0, own = 0;  // ms
    std::string gapPhase, ownPhase;
  };

  StallProbe() : _source(g_timeout_add(static_cast<guint>(periodMs), &StallProbe::_tick, this)) { restart(); }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  void restart() {
    _last = Clock::now();
    _lastCpu = threadCpuMs();
    _all = {};
    _phases.clear();
  }
  void phase(const std::string& name) {
    _phase = name;
    if (std::find_if(_phases.begin(), _phases.end(), [&](const auto& p) { return p.first == name; }) == _phases.end())
      _phases.emplace_back(name, Longest{});
  }
  // The bench's own blocking steps (starting and ending processes) do not count.
  template <class F>
  void outside(F step) {
    _tick(this);
    step();
    _last = Clock::now();
    _lastCpu = threadCpuMs();
  }
  const Longest& longest() const { return _all; }
  const std::vector<std::pair<std::string, Longest>>& phases() const { return _phases; }

 private:
  static double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  }
  static void note(Longest& longest, double gap, double own, const std::string& phase) {
    if (gap > longest.gap) {
      longest.gap = gap;
      longest.gapPhase = phase;
    }
    if (own > longest.own) {
      longest.own = own;
      longest.ownPhase = phase;
    }
  }
  static gboolean _tick(gpointer data) {
    auto* self = static_cast<StallProbe*>(data);
    const double gap = std::chrono::duration<double, std::milli>(Clock::now() - self->_last).count(), cpu = threadCpuMs() - self->_lastCpu;
    const double own = std::min(cpu, std::max(0.0, gap - periodMs));
    self->_last = Clock::now();
    self->_lastCpu = threadCpuMs();
    note(self->_all, gap, own, self->_phase);
    for (auto& [name, longest] : self->_phases)
      if (name == self->_phase) note(longest, gap, own, name);
    return G_SOURCE_CONTINUE;
  }

  Clock::time_point _last;
  double _lastCpu = 0;
  Longest _all;
  std::string _phase;
  std::vector<std::pair<std::string, Longest>> _phases;
  SourceId _source;  // last: removed first
};

}  // namespace qen::bench
