// The open flow of QenRPlayerApp: every request to open a project ends here.

#include <sys/stat.h>

#include "app.h"
#include "core/awaitables.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/media/media_start_gate.h"
#include "emulator/live/vesk_web_socket.h"
#include "screens/emulator_screen.h"
#include "services/platform/i18n.h"
#include "services/fonts/project_fonts.h"
#include "services/project/project_loader.h"
#include "services/project/recent_project.h"
#include "time_limit.h"
#include "widgets/alert_dialog.h"
#include "widgets/player_splash_overlay.h"
#include "widgets/project_loading_dialog.h"
#include "widgets/toast.h"

namespace qen {

namespace {

// The 90-second limit of the loader was reached.
class LoadTimeout : public std::runtime_error {
 public:
  LoadTimeout() : std::runtime_error("timeout") {}
};

// A bundle file's identity: path and last-modified time (ms since 1970), so
// that a bundle replaced on disk gives a new page.
std::string fileIdentity(const std::string& bundle) {
  long long ms = g_get_real_time() / 1000;
  struct stat st {};
  if (::stat(bundle.c_str(), &st) == 0)
    ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return bundle + "@" + std::to_string(ms);
}

std::string projectIdentity(const ProjectDocument& document, const std::string& path) {
  std::string bundle = doc::text(doc::member(document, "_bundle_path"));
  return fileIdentity(bundle.empty() ? path : bundle);
}

// Whether the screen shows its first page: the canvas sets it once the
// page's pictures are decoded, and draws it in the next frame.
bool pageShown(EmulatorScreen& screen) { return screen.canvas().currentPage().has_value(); }

bool hasPages(const ProjectDocument& document) {
  const Json* pages = doc::member(document, "pages");
  return pages && pages->is_array() && !pages->empty();
}

// Longest wait for the first page before the project is shown anyway.
constexpr unsigned kFirstPageLimitMs = 5000;

// An error's text without the JSON library's "[json.exception.parse_error.101] "
// markers, which say nothing to the user (the loader keeps the library's
// explanation after them).
std::string withoutLibraryMarkers(std::string text) {
  static constexpr std::string_view marker = "[json.exception.";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    size_t end = text.find(']', at);
    if (end == std::string::npos) break;
    end += 1;
    if (end < text.size() && text[end] == ' ') end += 1;
    text.erase(at, end - at);
  }
  return text;
}

}  // namespace

void QenRPlayerApp::_scheduleOpenProject(std::string path, bool fromNetwork) {
  _opens->schedule(std::move(path), fromNetwork);
}

PanelStatus::Facts QenRPlayerApp::_statusFacts() const {
  PanelStatus::Facts facts;
  auto screen = _shownScreen.lock();
  // The start screen over a project means none is shown.
  if (!_projectShown || _startShowing || !screen) return facts;
  facts.projectPath = _shownPath;
  facts.shownAtUs = _shownAtUs;
  facts.controlLink = VeskWebSocket::stateName(screen->link().state());
  return facts;
}

bool QenRPlayerApp::_isCurrentProject(const std::string& path) const {
  if (_opens->current() && _opens->current()->path == path) return true;
  if (!_projectShown || _startShowing || _shownPath != path) return false;
  // The same file, not replaced since it was opened.
  const std::string bundle = _shownIdentity.substr(0, _shownIdentity.rfind('@'));
  return fileIdentity(bundle) == _shownIdentity;
}

Task<void> QenRPlayerApp::_openProject(std::string path, bool fromNetwork) {
  auto opening = _opens->open({std::move(path), fromNetwork});
  co_await std::move(opening);
}

Task<void> QenRPlayerApp::_loadProject(OpenRequests::Request request) {
  Alive alive = _life.watch();
  const std::string path = request.path;
  const unsigned long generation = ++_openGeneration;
  log::line("[qen-r] opening project: " + log::outside(path));
  EmulatorImageCache::instance().clear();

  auto shown = ProjectLoadingDialog::show(*_navigator);
  _belowSplashMenu(shown.route);
  auto progress = ProjectLoadingDialog::progressOf(shown.view);
  std::string failure;
  try {
    auto prepare = ProjectFonts::prepareForProjectLoad();
    co_await std::move(prepare);
    if (!alive) co_return;
    auto loading = _loadDocument(path, progress);
    ProjectDocument document = co_await std::move(loading);
    if (!alive) co_return;
    _logTiming("project loaded");
    _rememberLastProject(path);
    auto showing = _showProject(std::move(document), path);
    co_await std::move(showing);
    if (!alive) co_return;
    if (request.fromNetwork) _note(I18n::tr("msg.new_project_downloaded"));
    co_return;
  } catch (const LoadTimeout&) {
    failure = I18n::tr("msg.load_timeout");
  } catch (const nlohmann::json::exception& e) {
    // A fault of the player, not of the project: its text means nothing to the user.
    log::error("[qen-r] project load: ", e);
    failure = I18n::tr("msg.load_internal_error");
  } catch (const std::exception& e) {
    failure = withoutLibraryMarkers(e.what());
  }
  if (!alive) co_return;
  log::line("[qen-r] project load failed: " + log::outside(path) + ": " + log::outside(failure, 2048));
  // The last project stays as it was: the one stored opened well once, and a
  // broken file in its place (an interrupted upload) may well be replaced by
  // a good one before the next start.
  // Reported outside the load, so that a request waiting behind it opens at once.
  _tasks.spawn(_reportLoadFailure(I18n::tr("msg.load_failed", {{"error", failure}}), request.fromNetwork, generation,
                                  shown.route),
               "[qen-r] load failure: ");
}

bool QenRPlayerApp::_belowSplashMenu(Navigator::RouteId route) {
  // The menu that a tap on the splash asked for while a project loads stays
  // on top, with whatever it opened; the loading view and the project go in
  // below it.
  if (!_splashMenuRoute || !_navigator->contains(_splashMenuRoute)) return false;
  _navigator->moveBelow(route, _splashMenuRoute);
  return true;
}

void QenRPlayerApp::_rememberLastProject(const std::string& path) {
  // A store that cannot be written keeps the project stored before, and the
  // project opens all the same.
  if (!RecentProject::save(path)) log::line("[qen-r] not remembered as the last project: " + log::outside(path));
}

Task<ProjectDocument> QenRPlayerApp::_loadDocument(std::string path,
                                                   std::function<void(double, std::optional<std::string>)> progress) {
  progress(0.0, "player.loading.reading");
  const bool bundle = ProjectLoader::isZipBundle(path);
  const char* stage = bundle ? "player.loading.unpack" : "player.loading.reading";
  auto loader = ProjectLoader::loadForEmulator(path, [progress, stage](double p) { progress(p * 0.55 + 0.05, stage); });
  auto limited = withinTimeLimit(std::move(loader), _options.loadLimitMs);
  std::optional<ProjectDocument> document = co_await std::move(limited);
  if (!document) throw LoadTimeout();
  // The built-in fonts come first (they may still be loading at start-up).
  auto prepared = _prepared.wait();
  co_await prepared;

  progress(0.65, "player.loading.fonts");
  auto workspace = ProjectFonts::loadWorkspace(doc::text(doc::member(*document, "_project_path")));
  co_await std::move(workspace);
  progress(0.8, "player.loading.fonts");
  auto projectFonts = ProjectFonts::loadProjectFonts(*document);
  co_await std::move(projectFonts);
  progress(0.92, "player.loading.preparing");
  auto finish = ProjectFonts::finishLoading();
  co_await std::move(finish);
  progress(1.0, "player.loading.preparing");
  co_return std::move(*document);
}

Task<void> QenRPlayerApp::_showProject(ProjectDocument document, std::string path) {
  Alive alive = _life.watch();
  const std::string identity = projectIdentity(document, path);
  const bool withPages = hasPages(document);
  auto screen = std::make_shared<EmulatorScreen>(std::move(document), [this, alive] {
    if (alive) _tasks.spawn(_showStart(true), "[qen-r] switch project: ");
  });
  // Drawn unseen below the loading view until its first page is ready, so
  // the window never shows an empty frame.
  auto route = _navigator->push(screen->widget(),
                                {.name = "project", .opaque = true, .revealed = false, .owner = screen});
  _projectShown = true;
  _logTiming("screen made");
  if (withPages) {
    auto waiting = _untilPageShown(*screen);
    co_await std::move(waiting);
    if (!alive) co_return;
  }
  if (!_navigator->contains(route)) co_return;
  _logTiming(_splashVisible ? "page ready under the splash" : "page ready");
  const bool belowMenu = _belowSplashMenu(route);
  _navigator->reveal(route);
  // Every other page but the first goes: the loading view, an earlier project
  // (with a splash menu up, only those below the project).
  if (belowMenu)
    _navigator->removeBelow(route);
  else
    _navigator->removeAllExcept(route);
  _shownPath = path;
  _shownAtUs = g_get_real_time();
  _shownScreen = screen;
  _shownIdentity = identity;
  ++_projectsShownCount;
  log::line("[qen-r] project shown: " + log::outside(identity));
  if (!_firstPageShown) {
    _firstPageShown = true;
    _tasks.spawn(_afterFirstPage(), "[qen-r] first page: ");
  }
}

Task<void> QenRPlayerApp::_afterFirstPage() {
  Alive alive = _life.watch();
  co_await afterNextFrame(GTK_WIDGET(_window));
  if (!alive) co_return;
  _logTiming("first page");
  MediaStartGate::instance().open();
}

Task<void> QenRPlayerApp::_untilPageShown(EmulatorScreen& screen) {
  if (pageShown(screen)) co_return;
  // Woken as soon as the page is current, before the frame that draws it:
  // the screen is revealed in that very frame.
  OneShot<bool> shown;
  screen.setPageChangedHandler([shown]() mutable { shown.set(true); });
  TimeLimit limit(kFirstPageLimitMs, [shown]() mutable { shown.set(false); });
  auto waiting = shown.wait();
  co_await waiting;
  screen.setPageChangedHandler(nullptr);
}

Task<void> QenRPlayerApp::_reportLoadFailure(std::string message, bool fromNetwork, unsigned long generation,
                                             Navigator::RouteId loadingRoute) {
  Alive alive = _life.watch();
  const std::string title = I18n::tr("msg.load_error");
  log::line("[qen-r] alert: " + log::outside(title) + ": " + log::outside(message, 2048));
  auto alert = AlertDialog::show(*_navigator, title, message, {{I18n::tr("btn.ok"), "ok"}});
  auto answer = _navigator->result(alert).wait();
  co_await answer;
  if (!alive) co_return;
  // A newer project has been opened meanwhile: it stays.
  if (generation != _openGeneration) co_return;
  _navigator->remove(loadingRoute);
  if (fromNetwork) {
    auto showing = _showStart(false);
    co_await std::move(showing);
  } else {
    _navigateToStart();
  }
}

}  // namespace qen
