// Control-link values applied by the action runner: single-form update
// messages cycling over the LinkIDs of a page of bound buttons, all drawn
// (registered), as the control link hands them over. Prints updates per
// second, the refreshUi calls and element redraws they asked for, and the
// cost of the one log line each applied value writes.
//
//   runner_bench [updates=100000] [elements=1000]   (stderr: the value log)

#include <glib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/log.h"
#include "core/task.h"
#include "emulator/live/action_runner.h"
#include "emulator/scene/emulator_element_registry.h"

using namespace qen;
using Clock = std::chrono::steady_clock;

namespace {

Json boundPage(int elements) {
  Json list = Json::array();
  for (int i = 0; i < elements; ++i) {
    list.push_back(Json{{"id", "e" + std::to_string(i)},
                        {"type", "button"},
                        {"states", {{"0", {{"background-color", "#202020"}, {"text", "Off"}}},
                                    {"1", {{"background-color", "#20a020"}, {"text", "On"}}},
                                    {"2", {{"background-color", "#a02020"}, {"text", "Fault"}}}}},
                        {"attributes", {{"Type Feedback", "LinkID"}, {"LinkID", std::to_string(1000 + i)}}}});
  }
  return Json{{"pages", Json::array({Json{{"id", "home"}, {"name", "Home"}, {"elements", std::move(list)}}})}};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process: on a shared machine the wall clock also counts
// the time other processes had the cores.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  // This thread is the main loop's, as in the player (whose main loop owns
  // the default context for its whole run).
  g_main_context_acquire(nullptr);
  const int updates = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int elements = argc > 2 ? std::atoi(argv[2]) : 1000;

  Json document = boundPage(elements);
  EmulatorElementRegistry registry;
  long redraws = 0, refreshUiCalls = 0;
  for (Json& element : document["pages"][0]["elements"])
    registry.registerElement("home", element["id"].get<std::string>(), [&redraws] { ++redraws; }, &element);

  ActionRunner runner(
      document, registry, nullptr, [&refreshUiCalls] { ++refreshUiCalls; },
      [](std::string, bool) -> Task<void> { co_return; }, [](std::string) -> Task<void> { co_return; },
      [](std::string) {});
  runner.currentPageId = "home";

  std::vector<Json> messages;
  messages.reserve(updates);
  for (int i = 0; i < updates; ++i)
    messages.push_back(Json{{"protocol", "vesk_api_v1"},
                            {"action", "update"},
                            {"link_id", std::to_string(1000 + i % elements)},
                            {"value", std::to_string((i / elements) % 3)}});

  auto start = Clock::now();
  double cpuStart = cpuSeconds();
  for (Json& message : messages) runner.acceptWsMessage(std::move(message));
  double seconds = secondsSince(start);
  double cpu = cpuSeconds() - cpuStart;

  // The same number of log lines alone, for what they cost of the above.
  auto logStart = Clock::now();
  double logCpuStart = cpuSeconds();
  for (int i = 0; i < updates; ++i)
    log::line("[WS] Applying update LinkID=" + std::to_string(1000 + i % elements) + " element=e" +
              std::to_string(i % elements) + " page=home");
  double logSeconds = secondsSince(logStart);
  double logCpu = cpuSeconds() - logCpuStart;

  bool allApplied = runner.activeRunCount() == 0 &&
                    document["pages"][0]["elements"][0]["current_state"] == std::to_string(((updates - 1) / elements) % 3);
  std::printf("updates applied:        %d to %d bound elements (%s)\n", updates, elements,
              allApplied ? "all applied" : "NOT all applied");
  std::printf("wall time:              %.3f s, %.0f updates/s, %.2f us/update\n", seconds, updates / seconds,
              1e6 * seconds / updates);
  std::printf("CPU time:               %.3f s, %.0f updates/s, %.2f us/update\n", cpu, updates / cpu,
              1e6 * cpu / updates);
  std::printf("refreshUi calls:        %ld (%.2f per update)\n", refreshUiCalls,
              static_cast<double>(refreshUiCalls) / updates);
  std::printf("element redraws:        %ld\n", redraws);
  std::printf("log lines alone:        wall %.3f s, CPU %.3f s, %.2f us/line CPU (%.0f%% of the CPU time above)\n",
              logSeconds, logCpu, 1e6 * logCpu / updates, 100.0 * logCpu / cpu);
  return allApplied ? 0 : 1;
}
