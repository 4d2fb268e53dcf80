// qen_r_render PROJECT OUT.png [--page REF] [--subpage REF]... [--width W --height H]
//
// Loads a project with the player's loader and fonts, shows its start page
// (or the given page and sub-pages) exactly as the screen would at that
// window size once all its pictures are loaded, and writes a PNG. Needs no
// display.

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/awaitables.h"
#include "core/document.h"
#include "core/task.h"
#include "core/text.h"
#include "emulator/canvas_runner.h"
#include "emulator/emulator_canvas.h"
#include "emulator/emulator_element_registry.h"
#include "emulator/page_refs.h"
#include "services/project_fonts.h"
#include "services/project_loader.h"
#include "services/project_opening.h"

using namespace qen;

namespace {

// Sides of the written picture, in pixels.
constexpr int kMaxSide = 16384;

struct Options {
  std::string project;
  std::string output;
  std::optional<std::string> page;
  std::vector<std::string> subpages;
  int width = 0;
  int height = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "qen_r_render: %s\n", message.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + arg);
      return argv[++i];
    };
    auto number = [&](const std::string& v) {
      auto n = text::parseWholeNumber(v);
      if (!n || *n <= 0 || *n > kMaxSide) fail("bad size: " + v + " (1 to " + std::to_string(kMaxSide) + ")");
      return static_cast<int>(*n);
    };
    if (arg == "--page") o.page = value();
    else if (arg == "--subpage") o.subpages.push_back(value());
    else if (arg == "--width") o.width = number(value());
    else if (arg == "--height") o.height = number(value());
    else if (text::startsWith(arg, "--")) fail("unknown option " + arg);
    else positional.push_back(arg);
  }
  if (positional.size() != 2) fail("usage: qen_r_render PROJECT OUT.png [--page REF] [--subpage REF]... [--width W --height H]");
  o.project = positional[0];
  o.output = positional[1];
  return o;
}

Task<ProjectDocument> loadProject(std::string path) {
  auto bundled = ProjectFonts::ensureBundled();
  co_await std::move(bundled);
  auto load = ProjectOpening::loadWithFonts(std::move(path), nullptr);
  co_return co_await std::move(load);
}

template <class T>
T runToEnd(Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  auto wrapper = [](Task<T> t, std::optional<T>& out, std::exception_ptr& err, bool& flag) -> Task<void> {
    try {
      out.emplace(co_await std::move(t));
    } catch (...) {
      err = std::current_exception();
    }
    flag = true;
  };
  TaskScope scope;
  scope.spawn(wrapper(std::move(task), result, error, done));
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void iterateWhile(const std::function<bool()>& busy) {
  while (busy()) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  ProjectDocument loaded;
  try {
    loaded = runToEnd(loadProject(options.project));
  } catch (const std::exception& e) {
    fail(std::string("cannot load ") + options.project + ": " + e.what());
  }
  Json document = Json::parse(loaded.dump());
  EmulatorElementRegistry registry;
  bool dirty = true;
  LocalFeedbackRunner runner([&dirty] { dirty = true; });
  EmulatorCanvas canvas(
      document, runner,
      [&registry](const std::string& pageId, const std::string& id, std::function<void()> refresh, Json* element) {
        registry.registerElement(pageId, id, std::move(refresh), element);
      },
      [&registry] { registry.clear(); });
  canvas.setInvalidateHandler([&dirty] { dirty = true; });
  canvas.setStartPageFailedHandler([](const std::string&) {});  // reported below
  // Without a size given, the design canvas's own (bounded) size.
  auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, static_cast<double>(kMaxSide))); };
  const int width = options.width > 0 ? options.width : side(canvas.canvasWidth());
  const int height = options.height > 0 ? options.height : side(canvas.canvasHeight());
  canvas.setViewport(width, height);

  canvas.renderFrame();  // the first frame shows the start page
  iterateWhile([&] { return canvas.startPage() == EmulatorCanvas::StartPage::pending; });
  if (canvas.startPage() == EmulatorCanvas::StartPage::unavailable)
    fail("no start page: " + canvas.startPageProblem());
  if (options.page) {
    try {
      runToEnd([](EmulatorCanvas& c, std::string ref) -> Task<bool> {
        auto change = c.loadPage(ref);
        co_await std::move(change);
        co_return true;
      }(canvas, *options.page));
    } catch (const std::exception& e) {
      fail("cannot show page " + *options.page + ": " + e.what());
    }
    if (canvas.currentPage() != PageRefs::resolve(document, *options.page))
      fail("no page " + *options.page);
  }
  if (!options.subpages.empty()) {
    std::vector<std::string> ids;
    for (const auto& ref : options.subpages) {
      auto id = PageRefs::resolve(document, ref);
      if (!id) fail("no page " + ref);
      ids.push_back(*id);
    }
    canvas.setShownSubpages(ids);
  }
  // Redraw until nothing is loading and nothing asks for another frame. A
  // canvas asks for a picture once, so this ends; the bound is a guard.
  bool settled = false;
  for (int rounds = 0; rounds < 1000 && !settled; ++rounds) {
    dirty = false;
    canvas.renderFrame();
    iterateWhile([&] { return canvas.loadingImages(); });
    settled = !dirty;
  }
  if (!settled) fail("the page kept asking to be drawn again");
  if (!canvas.backing()) fail("no picture of " + std::to_string(width) + "x" + std::to_string(height) + " px could be made");
  if (cairo_surface_write_to_png(canvas.backing(), options.output.c_str()) != CAIRO_STATUS_SUCCESS)
    fail("cannot write " + options.output);
  return 0;
}
