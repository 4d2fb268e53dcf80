/*
 * Builds the player's widget tree inside a given window and steers it through boot, splash and
 * start screens until teardown. start() spawns the boot task, which waits for the first frame,
 * then for the services up to a time limit, and then opens a project or shows the start screen.
 * Meanwhile the splash timer or a tap changes flags that the boot task reads. A choice on a start
 * screen comes back as the result of its navigator route and goes on to _openProject. Code that
 * resumes or is called back later checks a life flag before using the object where it may be gone.
 */
#include "app.h"

#include "core/awaitables.h"
#include "core/log.h"
#include "core/one_shot.h"
#include "core/scope_exit.h"
#include "core/settings.h"
#include "emulator/media/media_start_gate.h"
#include "player_services_hooks.h"
#include "screens/start_screen.h"
#include "services/platform/i18n.h"
#include "services/platform/kiosk_mode.h"
#include "services/project/recent_project.h"
#include "services/servers/remote_project_controller.h"
#include "services/platform/service_manager_notify.h"
#include "services/platform/ui_dispatch.h"
#include "time_limit.h"
#include "widgets/gtk_signals.h"
#include "widgets/kiosk_boot_screen.h"
#include "widgets/kiosk_exit_confirm.h"
#include "widgets/kiosk_exit_hold_layer.h"
#include "widgets/player_splash_overlay.h"
#include "widgets/project_file_chooser.h"
#include "widgets/toast.h"

namespace qen {

// The services limit (15000 ms) and the merge time (400 ms) are not read from settings and keep
// the defaults of Options. `prepare` stays empty, so a caller that needs it sets it on the result.
QenRPlayerApp::Options QenRPlayerApp::optionsFromSettings(std::optional<std::string> startupProjectPath) {
  Options options;
  options.startupProjectPath = std::move(startupProjectPath);
  options.splashMs = static_cast<unsigned>(settings::integer("splash_ms", 3000, 0, 60000));
  options.loadLimitMs = static_cast<unsigned>(settings::integer("project_load_limit_ms", 90000, 100, 3600000));
  options.kioskHoldMs = static_cast<unsigned>(settings::integer("kiosk_hold_ms", 20000, 100, 600000));
  options.logTiming = settings::integer("startup_timing", 0, 0, 1) == 1;
  return options;
}

QenRPlayerApp::QenRPlayerApp(GtkWindow* window, Options options) : _window(window), _options(std::move(options)) {
  _root = gtk_overlay_new();
  // Takes a reference of its own, so the root outlives its removal from the window and the
  // destructor can still use it.
  g_object_ref_sink(_root);
  _navigator = std::make_unique<Navigator>();
  gtk_container_add(GTK_CONTAINER(_root), _navigator->widget());
  _toast = std::make_unique<Toast>(GTK_OVERLAY(_root));

  _bootScreen = std::make_shared<KioskBootScreen>();
  // The boot screen is shared between the route and this object: _initApp still calls it after
  // boot, when a shown project may have removed its route.
  _navigator->push(_bootScreen->widget(), {.name = "boot", .opaque = true, .owner = _bootScreen});
  _navigator->setOnChange([this] { _logScreens(); });

  // The splash lies over everything, dialogs included.
  _splash = std::make_unique<PlayerSplashOverlay>([this] { _onSplashTap(); });
  gtk_overlay_add_overlay(GTK_OVERLAY(_root), _splash->widget());

  _opens = std::make_unique<OpenRequests>(
      [this](OpenRequests::Request request) { return _loadProject(std::move(request)); }, _options.mergeMs);

  // A GtkBin holds a single child, so an earlier one has to leave before the root goes in.
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(_window))) gtk_container_remove(GTK_CONTAINER(_window), old);
  gtk_container_add(GTK_CONTAINER(_window), _root);
  gtk_widget_show(_root);
  gtk_window_set_title(_window, I18n::tr("player.window_title").c_str());
  UiDispatch::setFrameWidget(GTK_WIDGET(_window));
}

// The order matters. Tasks stop first, because their coroutines use nearly every member released
// below; then the timer and the outside handlers, which could call back in; then the widgets, with
// the root's reference last. The media gate is shared by the whole process and start() closed it,
// so it is opened here in case boot never got that far.
QenRPlayerApp::~QenRPlayerApp() {
  MediaStartGate::instance().open();
  _tasks.cancelAll();
  _services.cancelAll();
  _splashTimer.reset();
  _unbindRemoteProjectHandlers();
  _opens.reset();
  _kioskLayer.reset();
  // Changes during the teardown must no longer reach _logScreens.
  _navigator->setOnChange(nullptr);
  _splash.reset();
  // The pending idle call uses this object, so it is cancelled before the splash it would have
  // released.
  _splashRelease.reset();
  _splashDying.reset();
  _toast.reset();
  // The root has no parent any more if the window was destroyed first.
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  _navigator.reset();
  g_object_unref(_root);
}

// Null from the moment the splash is hidden, even while the old one still waits for its release.
GtkWidget* QenRPlayerApp::splashWidget() const { return _splash ? _splash->widget() : nullptr; }

void QenRPlayerApp::start() {
  ServiceManagerNotify::instance().startWatchdog();
  // Streams start once the first page is on screen (or boot has ended without one).
  MediaStartGate::instance().close();
  _bindRemoteProjectHandlers();
  _loadKioskFlag();
  _tasks.spawn(_initApp(), "[qen-r] start-up: ");
  log::line("[qen-r] splash shown");
  // The time counts from here, not from the first frame, so a slow first frame shortens what is
  // seen of the splash.
  _splashTimer = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, _options.splashMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<QenRPlayerApp*>(data);
        // Gives up the id without removing the source: G_SOURCE_REMOVE below ends it, and a later
        // reset must not remove an id that is already gone.
        self->_splashTimer.release();
        self->_hideSplash();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

// ---------------------------------------------------------------- handlers

void QenRPlayerApp::_bindRemoteProjectHandlers() {
  // The handlers are kept outside this object and can be called after it is gone, so each one
  // holds the flag by value and tests it before touching `this`.
  Alive alive = _life.watch();
  RemoteProjectController::instance().setHandler([this, alive](std::string path) {
    if (alive) _scheduleOpenProject(std::move(path), false);
    return _done();
  });
  PlayerServicesHooks::setNoticeHandlers(
      [this, alive](std::string path) {
        // `true` marks the path as coming from the network: _loadProject then adds a note once the
        // project is shown.
        if (alive) _scheduleOpenProject(std::move(path), true);
      },
      [this, alive] {
        if (alive) _tasks.spawn(_showStartMenuOverlay(), "[qen-r] check device: ");
      },
      [this, alive](const std::string& path) { return alive && _isCurrentProject(path); });
  PlayerServicesHooks::setStatusFacts([this, alive] { return alive ? _statusFacts() : PanelStatus::Facts{}; });
}

void QenRPlayerApp::_unbindRemoteProjectHandlers() {
  RemoteProjectController::instance().setHandler({});
  PlayerServicesHooks::setNoticeHandlers({}, {});
  PlayerServicesHooks::setStatusFacts({});
}

void QenRPlayerApp::_loadKioskFlag() {
  _kioskActive = KioskMode::isActive();
  // Outside kiosk mode _kioskLayer stays null, which is why _initApp tests it.
  if (!_kioskActive) return;
  // While booting the hold works anywhere; afterwards in the corner only.
  _kioskLayer = std::make_unique<KioskExitHoldLayer>(
      _root, true,
      [this] { _tasks.spawn(KioskExitConfirm::confirmAndExitKiosk(*_navigator), "[qen-r] kiosk exit: "); },
      _options.kioskHoldMs);
}

// ---------------------------------------------------------------- boot

Task<void> QenRPlayerApp::_initApp() {
  // Taken before the first suspension: after each co_await below the object may be gone, and the
  // flag is tested before a member is used.
  Alive alive = _life.watch();
  // Nothing expensive happens before the first picture is on screen.
  auto firstFrame = _untilFirstFrame();
  co_await std::move(firstFrame);
  if (!alive) co_return;
  _logTiming("first frame");
  // Runs beside the services and the first load, which waits for it only
  // where it needs it (before the project's fonts).
  _tasks.spawn(_prepare(), "[qen-r] start-up preparation: ");

  // Returns when the start has ended or its limit has passed, so services that hang cannot hold up
  // the boot for good.
  auto services = _startServices();
  co_await std::move(services);
  if (!alive) co_return;
  _logTiming("services");

  try {
    auto booting = _boot();
    co_await std::move(booting);
  } catch (const std::exception& e) {
    // An ordinary load failure does not arrive here, since _loadProject turns it into an alert.
    // For anything else the start screen is the way out, unless a project is already up.
    log::error("[qen-r] boot failed: ", e);
    if (alive && !_projectShown) _navigateToStart();
  }
  if (!alive) co_return;
  // Without a page on screen nothing more is waited for (a shown page opens it after its frame).
  if (!_firstPageShown) MediaStartGate::instance().open();
  _booting = false;
  _bootScreen->setBooting(false);
  if (_kioskLayer) _kioskLayer->setFullArea(false);
  // Boot ends on the first page or the start screen: ready once it is drawn.
  co_await afterNextFrame(GTK_WIDGET(_window));
  if (alive) ServiceManagerNotify::instance().notifyReady();
}

Task<void> QenRPlayerApp::_untilFirstFrame() {
  GtkWidget* window = GTK_WIDGET(_window);
  if (!gtk_widget_get_realized(window)) {
    // Started before its window is shown: a frame can only come once it is,
    // and an unrealised window's "next frame" would be the next idle turn,
    // before anything is drawn.
    OneShot<bool> realized;
    // The handler holds a copy of `realized`, and both copies share one state, so setting it there
    // wakes the wait below.
    const gulong handler = onSignal(window, "realize", [realized]() mutable { realized.set(true); });
    // Runs on every way out of the block, also when the suspended coroutine is destroyed, so no
    // handler stays behind on the window.
    ScopeExit disconnect([window, handler] { g_signal_handler_disconnect(window, handler); });
    auto waiting = realized.wait();
    co_await waiting;
  }
  co_await afterNextFrame(window);
}

Task<void> QenRPlayerApp::_prepare() {
  if (_options.prepare) {
    try {
      auto preparing = _options.prepare();
      co_await std::move(preparing);
    } catch (const std::exception& e) {
      log::error("[qen-r] start-up preparation: ", e);
    }
  }
  _logTiming("prepared");
  // Set also when `prepare` is empty or has thrown: _loadDocument waits for it before the
  // project's fonts and would otherwise never go on.
  _prepared.set(true);
}

namespace {
// A free function with its own copy of `finished`, so it can run on after _startServices has
// returned. `true` means that the start has ended, not that it succeeded: an exception is logged
// and counts as an end too.
Task<void> startServicesInto(OneShot<bool> finished) {
  try {
    auto starting = PlayerServicesHooks::startServices();
    co_await std::move(starting);
  } catch (const std::exception& e) {
    log::error("[qen-r] PlayerServices.start: ", e);
  }
  finished.set(true);
}
}  // namespace

Task<void> QenRPlayerApp::_startServices() {
  OneShot<bool> finished;
  // The start is not cancelled by its time limit; it may finish later.
  _services.spawn(startServicesInto(finished), "[qen-r] PlayerServices.start: ");
  // Whichever comes first decides. With a limit of 15000 ms and a start that takes 20 s, `false`
  // arrives at 15 s and the boot goes on, while the start runs to its end in _services.
  TimeLimit limit(_options.servicesLimitMs, [finished]() mutable { finished.set(false); });
  auto waiting = finished.wait();
  if (!co_await waiting) {
    log::line("[qen-r] PlayerServices.start timeout (FTP/TCP may be partial)");
    co_return;
  }
  Alive alive = _life.watch();
  PlayerServicesHooks::setUploadOpener([this, alive](std::string path) {
    if (alive) _scheduleOpenProject(std::move(path), true);
  });
}

Task<void> QenRPlayerApp::_boot() {
  // The order of choice is the command-line project, then the last one stored, then the start
  // screen. The stored one is skipped once the splash was tapped, because the user has asked for
  // the menu.
  Alive alive = _life.watch();
  if (_options.startupProjectPath) {
    // The splash is not waited for: the project loads below it, and its
    // first page is drawn there, to be seen when the splash goes (by its
    // timer or a tap, the only way into the menu on a panel without keys).
    auto opening = _openProject(*_options.startupProjectPath);
    // Waits for the load as well as the start of it, so boot ends after the project is shown or
    // its failure is handed on.
    co_await std::move(opening);
    co_return;
  }
  auto splashPhase = _waitForInitialSplashPhase();
  co_await std::move(splashPhase);
  if (!alive) co_return;
  if (!_splashTapped) {
    auto stored = RecentProject::storedPath();
    if (!stored) {
      _navigateToStart();
      co_return;
    }
    auto opening = _openProject(*stored);
    co_await std::move(opening);
    co_return;
  }
  // The user may already have chosen a project in the menu the tap opened.
  if (!_projectShown && !_opens->loading() && !_opens->waiting()) _navigateToStart();
}

// Looks every 50 ms until no start menu is up and the splash is either tapped or gone. With an
// untouched splash of 3000 ms it returns within about 50 ms of the timer; after a tap it lasts as
// long as the menu is up.
Task<void> QenRPlayerApp::_waitForInitialSplashPhase() {
  while (_startShowing || (!_splashTapped && _splashVisible)) co_await sleepMs(50);
}

// ---------------------------------------------------------------- splash

void QenRPlayerApp::_onSplashTap() {
  // Set before the menu is asked for; _boot reads it to leave the stored project alone.
  _splashTapped = true;
  _splashTimer.reset();
  _hideSplash();
  // `true` makes _showStart record the menu's route, so a project that is still loading is placed
  // below the menu and not over it.
  _tasks.spawn(_showStartMenuOverlay(true), "[qen-r] start menu: ");
}

void QenRPlayerApp::_hideSplash() {
  _splashVisible = false;
  // The splash pointer is moved away on the first call, so a second one stops here.
  if (!_splash) return;
  gtk_container_remove(GTK_CONTAINER(_root), _splash->widget());
  log::line("[qen-r] splash hidden");
  // Released on a later turn: this may run inside the splash's own tap handler.
  _splashDying = std::move(_splash);
  _splashRelease = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<QenRPlayerApp*>(data);
        self->_splashRelease.release();
        self->_splashDying.reset();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

// ---------------------------------------------------------------- start screen

GtkWidget* QenRPlayerApp::_startScreen(bool overlay, std::shared_ptr<void>& owner,
                                       std::shared_ptr<Navigator::RouteId> route) {
  PlayerStartScreen::Services services;
  services.navigator = _navigator.get();
  services.window = _window;
  services.reachability = [] { return PlayerServicesHooks::reachability(); };
  services.chooser = ProjectFileChooser::forWindow(_window);
  Alive alive = _life.watch();
  services.note = [this, alive](const std::string& text) {
    if (alive) _note(text);
  };
  services.showProjects = PlayerServicesHooks::projectsDialog(*_navigator, services.note);
  // The route's id exists only once the caller has pushed the widget made here. The callback
  // therefore gets a shared cell, still 0 now, and reads it when the user has chosen.
  Navigator* navigator = _navigator.get();
  auto screen = std::make_shared<PlayerStartScreen>(overlay, overlay, std::move(services),
                                                    [navigator, route](Navigator::Result result) {
                                                      // The only route is never closed.
                                                      if (navigator->depth() > 1) navigator->remove(*route, result);
                                                    });
  // The caller passes this on with the route, which keeps the screen alive for as long as its
  // widget is up.
  owner = screen;
  return screen->widget();
}

Task<void> QenRPlayerApp::_showStartMenuOverlay(bool fromSplash) {
  if (_startShowing) co_return;
  gtk_widget_queue_draw(GTK_WIDGET(_window));  // works while the window is idle
  auto showing = _showStart(true, fromSplash);
  co_await std::move(showing);
}

Task<void> QenRPlayerApp::_showStart(bool overlay, bool fromSplash) {
  // Tested here as well as in _showStartMenuOverlay, because the project screen and the load
  // failure report call this method directly.
  if (_startShowing) co_return;
  Alive alive = _life.watch();
  // Set before the first suspension, so a second request cannot slip in while this one waits for
  // its answer.
  _startShowing = true;
  auto route = std::make_shared<Navigator::RouteId>(0);
  std::shared_ptr<void> owner;
  GtkWidget* content = _startScreen(overlay, owner, route);
  *route = _navigator->push(content, {.name = overlay ? "start-overlay" : "start", .opaque = !overlay, .owner = owner});
  if (fromSplash) _splashMenuRoute = *route;
  auto answer = _navigator->result(*route).wait();
  Navigator::Result chosen = co_await answer;
  if (!alive) co_return;
  // Cleared only if it still names this menu, so a start screen opened in another way leaves it
  // untouched.
  if (_splashMenuRoute == *route) _splashMenuRoute = 0;
  // Reset before the chosen project opens: while it is set, _statusFacts reports no project and
  // the boot task keeps waiting.
  _startShowing = false;
  // An empty answer means the menu closed without a choice, and the page below it simply stays.
  if (chosen) {
    auto opening = _openProject(*chosen);
    co_await std::move(opening);
  }
}

void QenRPlayerApp::_navigateToStart() {
  // This path does not set _startShowing, so clearing this flag is what tells _statusFacts that no
  // project is up.
  _projectShown = false;
  auto route = std::make_shared<Navigator::RouteId>(0);
  std::shared_ptr<void> owner;
  GtkWidget* content = _startScreen(false, owner, route);
  Navigator::RouteOptions options{.name = "start", .opaque = true, .owner = owner};
  // The boot screen stays as the first page; any other top page is replaced.
  *route = _navigator->depth() > 1 ? _navigator->replaceTop(content, std::move(options))
                                   : _navigator->push(content, std::move(options));
  // Spawned and not awaited: boot has to end, and readiness be reported, while the start screen
  // may wait for hours.
  _tasks.spawn(_openWhenChosen(*route), "[qen-r] start screen: ");
}

Task<void> QenRPlayerApp::_openWhenChosen(Navigator::RouteId route) {
  auto answer = _navigator->result(route).wait();
  Navigator::Result chosen = co_await answer;
  // Without a choice there is nothing to open.
  if (!chosen) co_return;
  auto opening = _openProject(*chosen);
  co_await std::move(opening);
}

// ---------------------------------------------------------------- notes and log

void QenRPlayerApp::_note(const std::string& text) {
  log::line("[qen-r] note: " + text);
  _toast->show(text);
}

void QenRPlayerApp::_logScreens() {
  std::string line = "[qen-r] screens:";
  for (const auto& name : _navigator->names()) line += " " + name;
  log::line(line);
}

void QenRPlayerApp::_logTiming(const char* what) {
  if (!_options.logTiming) return;
  // The time is in microseconds from an arbitrary start, so only differences count: 5000000 and
  // then 5200000 are 200 ms apart.
  log::line(std::string("[qen-r] timing: ") + what + " " + std::to_string(g_get_monotonic_time()));
}

}  // namespace qen
