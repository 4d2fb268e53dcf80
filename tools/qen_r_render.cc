// qen_r_render PROJECT OUT.png [--page REF] [--subpage REF]... [--link-value LINKID=VALUE]...
//                               [--width W --height H] [--wait-ms MS]
// qen_r_render --check PROJECT [--json]
// qen_r_render --version
//
// With --check, loads the project as the player opens it and lists every
// problem a panel would meet (see ProjectCheck), as text or as JSON; exits 0
// without errors, 1 with errors and 2 when the project cannot be read.
//
// Loads a project with the player's loader and fonts, shows its start page
// (or the given page and sub-pages) exactly as the screen would at that
// window size, and writes a PNG. Pages are shown as the panel shows them:
// their show actions run (with no control link: nothing is sent), then the
// control-system values given with --link-value arrive as one batched
// "update" message, and the picture is taken once all pictures are loaded and
// every run has ended (runs still waiting after --wait-ms, 10 s by default,
// are left as they are). A render during which a file of the project was
// replaced or removed (a picture that may be missing) exits non-zero and
// writes nothing. Needs no display.

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_version.h"
#include "core/awaitables.h"
#include "core/document.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_to_end.h"
#include "core/task.h"
#include "core/text.h"
#include "emulator/live/action_runner.h"
#include "emulator/scene/emulator_canvas.h"
#include "emulator/scene/emulator_element_registry.h"
#include "emulator/scene/page_refs.h"
#include "services/check/project_check.h"
#include "services/fonts/project_fonts.h"
#include "services/project/project_loader.h"
#include "services/project/project_opening.h"

using namespace qen;

constexpr const char* VeskProtocol = "vesk_api_v1";

namespace {

// Sides of the written picture, in pixels.
constexpr int kMaxSide = 16384;

struct Options {
  std::string project;
  std::string output;
  std::optional<std::string> page;
  std::vector<std::string> subpages;
  std::vector<std::pair<std::string, std::string>> linkValues;
  int waitMs = 10000;
  int width = 0;
  int height = 0;
};

[[noreturn]] void fail(const std::string& message) {
  // After the player's own lines, which tell the story up to here.
  qen::log::flush();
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
    if (arg == "--version") {
      std::printf("qen_r_render %s (%s)\n", QEN_PACKAGE_VERSION, QEN_SOURCE_REVISION);
      std::exit(0);
    }
    if (arg == "--page") o.page = value();
    else if (arg == "--link-value") {
      std::string pair = value();
      size_t equals = pair.find('=');
      std::string linkId = text::trim(pair.substr(0, equals));
      if (equals == std::string::npos || linkId.empty()) fail("bad --link-value " + pair + " (LINKID=VALUE)");
      o.linkValues.emplace_back(linkId, pair.substr(equals + 1));
    } else if (arg == "--wait-ms") {
      auto ms = text::parseWholeNumber(value());
      if (!ms || *ms < 0 || *ms > 3600000) fail("bad --wait-ms (0 to 3600000)");
      o.waitMs = static_cast<int>(*ms);
    }
    else if (arg == "--subpage") o.subpages.push_back(value());
    else if (arg == "--width") o.width = number(value());
    else if (arg == "--height") o.height = number(value());
    else if (text::startsWith(arg, "--")) fail("unknown option " + arg);
    else positional.push_back(arg);
  }
  if (positional.size() != 2)
    fail("usage: qen_r_render PROJECT OUT.png [--page REF] [--subpage REF]... [--link-value LINKID=VALUE]... "
         "[--width W --height H] [--wait-ms MS]");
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

void iterateWhile(const std::function<bool()>& busy) {
  while (busy()) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Iterates until nothing is busy or the deadline has passed; returns whether
// everything settled.
bool iterateUntilSettled(const std::function<bool()>& busy, std::chrono::steady_clock::time_point deadline) {
  // Wakes the loop now and then, so that the deadline is seen.
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (busy() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return !busy();
}

// The project's own files that the loaded document names (the loader made
// those paths absolute, inside the project folder), as they were when the
// render began. A file replaced or removed while the pages were drawn may be
// missing from the picture, which is then not to be trusted.
class ProjectFilesCheck {
 public:
  explicit ProjectFilesCheck(const Json& document)
      : _folder(doc::text(doc::member(document, "_project_path"))) {
    if (!_folder.empty()) _collect(document);
  }

  // The first file that is no longer the one seen at the start.
  std::optional<std::string> changed() const {
    for (const auto& [path, seen] : _files) {
      auto now = _identity(path);
      if (!now || *now != seen) return path;
    }
    return std::nullopt;
  }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    bool operator!=(const Identity& o) const {
      return device != o.device || inode != o.inode || size != o.size || modifiedNs != o.modifiedNs;
    }
  };

  static std::optional<Identity> _identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size,
                    static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  void _collect(const Json& node) {
    if (node.is_object() || node.is_array()) {
      for (const auto& value : node) _collect(value);
    } else if (node.is_string()) {
      const auto& text = node.get_ref<const std::string&>();
      if (!paths::isAbsolute(text) || !paths::isInside(text, _folder) || _files.contains(text)) return;
      if (auto identity = _identity(text)) _files.emplace(text, *identity);
    }
  }

  std::string _folder;
  std::map<std::string, Identity> _files;
};

// One batched "update" message, as the control system sends it.
Json updateMessage(const std::vector<std::pair<std::string, std::string>>& values) {
  Json updates = Json::array();
  for (const auto& [linkId, value] : values) updates.push_back(Json{{"LinkID", linkId}, {"Value", value}});
  return Json{{"protocol", VeskProtocol}, {"action", "update"}, {"updates", std::move(updates)}};
}

// The private cache of one check: fonts a project brings are stored in the
// cache while they are registered, and a check must leave the player's own
// cache (and what a running player uses from it) alone.
class PrivateCache {
 public:
  PrivateCache() {
    GCharPtr made(g_dir_make_tmp("qen-r-check-cache-XXXXXX", nullptr));
    if (!made) return;
    _path = made.get();
    g_setenv("XDG_CACHE_HOME", _path.c_str(), TRUE);
  }
  ~PrivateCache() {
    if (!_path.empty()) paths::removeTree(_path);
  }
  PrivateCache(const PrivateCache&) = delete;
  PrivateCache& operator=(const PrivateCache&) = delete;

 private:
  std::string _path;
};

constexpr int kCheckUnreadable = 2;

int check(int argc, char** argv) {
  std::optional<std::string> project;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--check") continue;
    if (arg == "--json") json = true;
    else if (!text::startsWith(arg, "--") && !project) project = arg;
    else {
      std::fprintf(stderr, "qen_r_render: usage: qen_r_render --check PROJECT [--json]\n");
      return kCheckUnreadable;
    }
  }
  if (!project) {
    std::fprintf(stderr, "qen_r_render: usage: qen_r_render --check PROJECT [--json]\n");
    return kCheckUnreadable;
  }
  // Before anything asks GLib for the cache folder.
  PrivateCache cache;
  std::optional<CheckReport> report;
  try {
    report.emplace(ProjectCheck::run(*project));
  } catch (const std::exception& e) {
    qen::log::flush();
    std::fprintf(stderr, "qen_r_render: cannot check %s: %s\n", project->c_str(), e.what());
    return kCheckUnreadable;
  }
  qen::log::flush();
  std::string out = json ? report->toJson().dump(2, ' ', false, Json::error_handler_t::replace) + "\n" : report->toText();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report->hasErrors() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--check") return check(argc, argv);
  Options options = parse(argc, argv);
  ProjectDocument loaded;
  try {
    loaded = runToEnd(loadProject(options.project));
  } catch (const std::exception& e) {
    fail(std::string("cannot load ") + options.project + ": " + e.what());
  }
  const ProjectFilesCheck projectFiles(loaded);
  // Moved, not copied through its text: paths in it may be any bytes, which
  // the text form cannot hold.
  Json document = std::move(loaded);
  EmulatorElementRegistry registry;
  bool dirty = true;
  EmulatorCanvas* shown = nullptr;  // the canvas below, for the runner's page callbacks
  TaskScope hiding;
  ActionRunner runner(
      document, registry, nullptr, [&dirty] { dirty = true; },
      [&shown](std::string ref, bool push) { return shown->loadPage(std::move(ref), push); },
      [&shown](std::string ref) { return shown->showSubpage(std::move(ref)); },
      [&shown, &hiding](std::string ref) { hiding.spawn(shown->hideSubpage(std::move(ref)), "[qen-r] hide sub-page: "); });
  EmulatorCanvas canvas(
      document, runner,
      [&registry](const std::string& pageId, const std::string& id, std::function<void()> refresh, Json* element) {
        registry.registerElement(pageId, id, std::move(refresh), element);
      },
      [&registry] { registry.clear(); });
  shown = &canvas;
  canvas.navigator().setSubpageHiddenHandler([&registry](const std::string& id) { registry.purgePage(id); });
  canvas.setInvalidateHandler([&dirty] { dirty = true; });
  canvas.setStartPageFailedHandler([](const std::string&) {});  // reported below
  // Without a size given, the design canvas's own (bounded) size.
  auto side = [](double v) { return static_cast<int>(std::clamp(std::round(v), 1.0, static_cast<double>(kMaxSide))); };
  const int width = options.width > 0 ? options.width : side(canvas.canvasWidth());
  const int height = options.height > 0 ? options.height : side(canvas.canvasHeight());
  canvas.setViewport(width, height);

  // Page changes, runs and picture loads under way.
  auto busy = [&] {
    return canvas.navigator().operationsUnderWay() > 0 || runner.activeRunCount() > 0 || hiding.activeCount() > 0 ||
           canvas.loadingImages();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
  bool runsLeft = false;
  auto settle = [&] { runsLeft = !iterateUntilSettled(busy, deadline) || runsLeft; };

  canvas.renderFrame();  // the first frame shows the start page
  iterateWhile([&] { return canvas.startPage() == EmulatorCanvas::StartPage::pending; });
  if (canvas.startPage() == EmulatorCanvas::StartPage::unavailable)
    fail("no start page: " + canvas.startPageProblem());
  settle();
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
    settle();
  }
  for (const auto& ref : options.subpages) {
    if (!PageRefs::resolve(document, ref)) fail("no page " + ref);
    try {
      runToEnd([](EmulatorCanvas& c, std::string r) -> Task<bool> {
        auto show = c.showSubpage(r);
        co_await std::move(show);
        co_return true;
      }(canvas, ref));
    } catch (const std::exception& e) {
      fail("cannot show sub-page " + ref + ": " + e.what());
    }
    settle();
  }
  if (!options.linkValues.empty()) {
    try {
      runToEnd([](ActionRunner& r, Json message) -> Task<bool> {
        auto apply = r.applyWsUpdates(std::move(message));
        co_await std::move(apply);
        co_return true;
      }(runner, updateMessage(options.linkValues)));
    } catch (const std::exception& e) {
      fail(std::string("cannot apply the control-system values: ") + e.what());
    }
    settle();
  }
  if (runsLeft) {
    qen::log::flush();
    std::fprintf(stderr, "qen_r_render: actions still waiting after %d ms are left as they are\n", options.waitMs);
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
  if (auto path = projectFiles.changed())
    fail("a file of the project was replaced or removed while the page was drawn, so the picture may lack it: " +
         *path);
  if (!canvas.backing()) fail("no picture of " + std::to_string(width) + "x" + std::to_string(height) + " px could be made");
  if (cairo_surface_write_to_png(canvas.backing(), options.output.c_str()) != CAIRO_STATUS_SUCCESS)
    fail("cannot write " + options.output);
  return 0;
}
