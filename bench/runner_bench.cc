// Control-link values applied by the action runner: single-form update
// messages cycling over the LinkIDs of a page of bound buttons, all drawn
// (registered), as the control link hands them over. Prints updates per
// second, the refreshUi calls and element redraws they asked for, and the
// cost of the one log line each applied value writes.
//
//   runner_bench [updates=100000] [elements=1000]   (stderr: the value log)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/log.h"
#include "core/task.h"
#include "emulator/action_runner.h"
#include "emulator/emulator_element_registry.h"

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

}  // namespace

int main(int argc, char** argv) {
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
  for (Json& message : messages) runner.acceptWsMessage(std::move(message));
  double seconds = secondsSince(start);

  // The same number of log lines alone, for what they cost of the above.
  auto logStart = Clock::now();
  for (int i = 0; i < updates; ++i)
    log::line("[WS] Applying update LinkID=" + std::to_string(1000 + i % elements) + " element=e" +
              std::to_string(i % elements) + " page=home");
  double logSeconds = secondsSince(logStart);

  bool allApplied = runner.activeRunCount() == 0 &&
                    document["pages"][0]["elements"][0]["current_state"] == std::to_string(((updates - 1) / elements) % 3);
  std::printf("updates applied:        %d to %d bound elements (%s)\n", updates, elements,
              allApplied ? "all applied" : "NOT all applied");
  std::printf("time:                   %.3f s, %.0f updates/s, %.2f us/update\n", seconds, updates / seconds,
              1e6 * seconds / updates);
  std::printf("refreshUi calls:        %ld (%.2f per update)\n", refreshUiCalls,
              static_cast<double>(refreshUiCalls) / updates);
  std::printf("element redraws:        %ld\n", redraws);
  std::printf("log lines alone:        %.3f s, %.2f us/line (%.0f%% of the time above)\n", logSeconds,
              1e6 * logSeconds / updates, 100.0 * logSeconds / seconds);
  return allApplied ? 0 : 1;
}
