/*
 * Runs the FTP server on the uploads folder and hands finished project files to the application.
 * What it knows lives in one process-wide object behind state(). configFor builds the server's
 * settings and callbacks; start finds the folder, sets up the FtpUploadNotify watcher and then
 * starts the server. A stored project file goes from onFileStored to the watcher, whose ready
 * report must pass UploadHandOff::claim before handOn calls the installed handler.
 */
#include "services/lan/player_ftp.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/log.h"
#include "core/settings.h"
#include "services/lan/ftp/ftp_server.h"
#include "services/lan/ftp_upload.h"
#include "services/lan/ftp_upload_notify.h"
#include "services/lan/panel_status.h"
#include "services/lan/project_digest_cache.h"
#include "services/project/project_file_check.h"
#include "services/project/project_loader.h"
#include "services/lan/upload_hand_off.h"

namespace qen {

namespace {

// uploadsDir is set as soon as the folder is known and stays set when the server then fails to
// start; running becomes true only after the server has started.
struct State {
  bool running = false;
  std::optional<std::string> uploadsDir;
  std::unique_ptr<FtpServer> server;
  PlayerFtp::Handler onProjectUploaded;
  std::function<PanelStatus::Facts()> statusFacts;
};

// Never destroyed: the server serves the process to its end.
State& state() {
  static auto* s = new State();
  return *s;
}

// Looks the handler up at each call, so one installed after start takes effect from the next
// finished upload.
void handOn(const std::string& path) {
  auto& s = state();
  if (s.onProjectUploaded) s.onProjectUploaded(path);
}

}  // namespace

FtpServerConfig PlayerFtp::configFor(const std::string& folder, int port) {
  FtpServerConfig config;
  config.rootFolder = folder;
  config.port = port;
  config.user = PlayerFtp::userName;
  config.password = settings::text("ftp_password", "mizdoruk");
  config.maxSessions = static_cast<size_t>(settings::integer("ftp_max_connections", 32, 1, 1000));
  config.controlIdleSeconds = static_cast<int>(settings::integer("ftp_idle_timeout_s", 300, 5, 86400));
  config.dataIdleSeconds = static_cast<int>(settings::integer("ftp_data_timeout_s", 30, 1, 3600));
  config.passivePortMin = static_cast<int>(settings::integer("ftp_passive_port_min", 0, 0, 65535));
  config.passivePortMax = static_cast<int>(settings::integer("ftp_passive_port_max", 0, 0, 65535));
  config.loginTimeoutSeconds = static_cast<int>(settings::integer("ftp_login_timeout_s", 10, 1, 3600));
  // The default is a quarter of the session limit but at least 2: 32 sessions give 8, while 4
  // sessions would give 1 and are raised to 2.
  config.maxUnauthenticated = static_cast<size_t>(settings::integer(
      "ftp_max_unauthenticated", std::max<long long>(2, static_cast<long long>(config.maxSessions) / 4), 1, 1000));
  config.maxUnauthenticatedPerAddress =
      static_cast<size_t>(settings::integer("ftp_max_unauthenticated_per_address", 4, 1, 1000));
  config.loginLimits.freeFailures = static_cast<int>(settings::integer("ftp_login_free_failures", 3, 1, 1000));
  config.loginLimits.maxDelay =
      std::chrono::milliseconds(settings::integer("ftp_login_max_delay_s", 60, 1, 86400) * 1000);
  config.checkReplacementSeconds = static_cast<int>(settings::integer("ftp_check_timeout_s", 60, 1, 3600));
  // A project that replaces another must have arrived whole: a cut upload
  // must not take the place of the good one.
  config.checkReplacement = [](int file, const std::string& name, std::chrono::steady_clock::time_point deadline) {
    return ProjectFileCheck::problemWith(file, name, deadline);
  };
  // Read on the main loop when asked; the project file is hashed on the worker.
  config.statusFile = [] {
    auto& s = state();
    // The facts are copied into the returned function, so the worker that hashes the project does
    // not read the shared state.
    PanelStatus::Facts facts = s.statusFacts ? s.statusFacts() : PanelStatus::Facts{};
    return std::function<std::string()>([facts] { return PanelStatus::text(facts); });
  };
  config.sha256 = [](int file) { return PanelStatus::projectDigests().sha256Of(file); };
  config.onFileStored = [](const std::string& path) {
    if (!ProjectLoader::isPlayerProjectFile(path)) return;
    log::line("[FTP] writeFile project: " + log::outside(path));
    // The watcher decides when it is complete; a stored file starts its settle time now.
    FtpUploadNotify::schedule(path);
  };
  return config;
}

void PlayerFtp::setStatusFacts(std::function<PanelStatus::Facts()> facts) { state().statusFacts = std::move(facts); }

Task<bool> PlayerFtp::start() {
  auto& s = state();
  if (s.running) co_return true;
  int port = static_cast<int>(settings::integer("ftp_port", defaultPort, 0, 65535));
  try {
    auto finding = FtpUpload::uploadDir();
    std::string folder = co_await std::move(finding);
    s.uploadsDir = folder;
    // Both callbacks are in place before the watcher starts, so its first report already finds
    // them.
    FtpUploadNotify::setOnReady([](const std::string& path) {
      log::line("[FTP] project ready: " + log::outside(path));
      // The editor's notice may have opened this very upload already.
      if (UploadHandOff::claim(path))
        handOn(path);
      else
        log::line("[FTP] already opened: " + log::outside(path));
    });
    FtpUploadNotify::setIsBusy([](const std::string& path) { return isUploading(path); });
    FtpUploadNotify::start(folder);
    // Kept in a local until start() returns: if that throws, the state does not take over a server
    // that failed to start.
    auto server = std::make_unique<FtpServer>(configFor(folder, port));
    server->start();
    s.server = std::move(server);
    s.running = true;
    // The port is asked of the server because the setting may be 0, which leaves the choice to the
    // system.
    log::line("[FTP] listening 0.0.0.0:" + std::to_string(s.server->port()) + " user=" + userName +
              " uploads=" + folder);
    co_return true;
  } catch (const std::exception& e) {
    log::error("[FTP] could not start on port " + std::to_string(port) + ": ", e);
  }
  // The watcher may already run when the server throws, so it is stopped here; a later call of
  // start then goes through all the steps again.
  FtpUploadNotify::stop();
  s.server.reset();
  s.running = false;
  co_return false;
}

bool PlayerFtp::isRunning() { return state().running; }

std::optional<std::string> PlayerFtp::uploadsDir() { return state().uploadsDir; }

int PlayerFtp::port() { return state().server ? state().server->port() : 0; }

// Answers false before a successful start, so callers need not ask isRunning first.
bool PlayerFtp::isUploading(const std::string& path) {
  auto& s = state();
  return s.server && s.server->isWriting(path);
}

void PlayerFtp::setOnProjectUploaded(Handler handler) { state().onProjectUploaded = std::move(handler); }

bool PlayerFtp::hasOnProjectUploaded() { return static_cast<bool>(state().onProjectUploaded); }

FtpServer* PlayerFtp::server() { return state().server.get(); }

}  // namespace qen
