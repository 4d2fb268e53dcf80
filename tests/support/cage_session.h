#pragma once

// A headless cage kiosk compositor for tests and benchmarks, with screen
// copies taken by grim. cage refuses to run as root: when the caller is root,
// the compositor and its clients run as a test user of their own
// ("qen-r-cage", made once per machine), in a runtime folder of mode 0700
// that belongs to it. The output is cage's headless one, 1280 × 720.
// Another wlroots compositor (sway) runs the same way with startCompositor.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "main_loop.h"
#include "player_process.h"
#include "temp_dir.h"

namespace qen::testing {

class CageSession {
 public:
  static constexpr int outputWidth = 1280;
  static constexpr int outputHeight = 720;
  static constexpr const char* testUser = "qen-r-cage";

  // What is missing on this machine to run a session ("" when nothing is).
  static std::string missingTools(const std::vector<std::string>& tools = {"cage", "grim", "Xwayland"}) {
    std::string missing;
    for (const auto& tool : tools) {
      gchar* found = g_find_program_in_path(tool.c_str());
      if (!found) missing += std::string(missing.empty() ? "" : ", ") + tool;
      g_free(found);
    }
    if (::geteuid() == 0 && !g_file_test("/usr/sbin/useradd", G_FILE_TEST_IS_EXECUTABLE))
      missing += std::string(missing.empty() ? "" : ", ") + "useradd";
    return missing;
  }

  // A runtime folder and a home for the session's user; nothing runs yet.
  CageSession() {
    if (::geteuid() == 0) {
      _prepareTestUser();
      passwd* entry = ::getpwnam(testUser);
      if (!entry) throw std::runtime_error(std::string("no user ") + testUser);
      _user = testUser;
      _uid = entry->pw_uid;
      _gid = entry->pw_gid;
    } else {
      _uid = ::geteuid();
      _gid = ::getegid();
    }
    _own(_dir.path(), 0755);
    ::mkdir(runtimeDir().c_str(), 0700);
    _own(runtimeDir(), 0700);
    ::mkdir(home().c_str(), 0755);
    _own(home(), 0755);
  }
  ~CageSession() { stop(); }
  CageSession(const CageSession&) = delete;
  CageSession& operator=(const CageSession&) = delete;

  std::string runtimeDir() const { return _dir / "run"; }
  // A home that the session's user may write: preferences, caches, uploads.
  std::string home() const { return _home.empty() ? _dir / "home" : _home; }
  // Clients use `folder` (another session's home, which must outlive this
  // one) as their home from now on: a device that has run the player before.
  void useHome(const std::string& folder) { _home = folder; }
  // A folder for files that the session's user writes (screen copies).
  std::string scratch() const { return _dir / "home"; }

  // The environment of the compositor and of its Wayland clients.
  std::map<std::string, std::string> environment() const {
    return {
        {"XDG_RUNTIME_DIR", runtimeDir()},
        {"WLR_BACKENDS", "headless"},
        {"WLR_RENDERER", "pixman"},
        {"WLR_HEADLESS_OUTPUTS", "1"},
        {"WLR_LIBINPUT_NO_DEVICES", "1"},
        {"GDK_BACKEND", "wayland"},
        {"NO_AT_BRIDGE", "1"},
        {"HOME", home()},
        {"XDG_DATA_HOME", home() + "/data"},
        {"XDG_CONFIG_HOME", home() + "/config"},
        {"XDG_CACHE_HOME", home() + "/cache"},
    };
  }

  // `command` as the session's user with `env` (and nothing else of ours).
  std::vector<std::string> asUser(const std::map<std::string, std::string>& env,
                                  const std::vector<std::string>& command) const {
    std::vector<std::string> argv;
    if (!_user.empty()) argv = {"runuser", "-u", _user, "--"};
    argv.push_back("env");
    // The caller's session bus is not the session user's to use.
    if (!env.count("DBUS_SESSION_BUS_ADDRESS")) argv.insert(argv.end(), {"-u", "DBUS_SESSION_BUS_ADDRESS"});
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // The compositor's command line for `program` (as the service's unit has
  // it, with `options` added).
  static std::vector<std::string> cageCommand(const std::vector<std::string>& options,
                                              const std::vector<std::string>& program) {
    std::vector<std::string> argv{"cage", "-d"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }

  // Starts cage with `program` as its application and waits for its socket.
  // `extraEnv` goes to the compositor and so to the program.
  bool start(const std::vector<std::string>& options, const std::vector<std::string>& program,
             const std::map<std::string, std::string>& extraEnv = {}, int timeoutMs = 10000) {
    return startCompositor(cageCommand(options, program), extraEnv, timeoutMs);
  }

  // Starts any wlroots compositor's `command` the same way and waits for its
  // Wayland socket (cage takes "wayland-0", sway skips it).
  bool startCompositor(const std::vector<std::string>& command, const std::map<std::string, std::string>& extraEnv = {},
                       int timeoutMs = 10000) {
    auto env = environment();
    for (const auto& [name, value] : extraEnv) env[name] = value;
    _cage = std::make_unique<PlayerProcess>(asUser(env, command), std::map<std::string, std::string>{});
    return runUntil([&] { return _findDisplay() || _cage->exited(); }, timeoutMs) && !_cage->exited();
  }

  PlayerProcess* compositor() { return _cage.get(); }

  // The compositor's socket: its name for WAYLAND_DISPLAY, and its path.
  std::string waylandDisplay() const { return _display; }
  std::string displayPath() const { return runtimeDir() + "/" + _display; }

  // `command` as a Wayland client of the running compositor, with the
  // session's environment and `extraEnv`; its output is its own.
  std::unique_ptr<PlayerProcess> startClient(const std::vector<std::string>& command,
                                             const std::map<std::string, std::string>& extraEnv = {}) const {
    auto env = environment();
    env["WAYLAND_DISPLAY"] = _display;
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return std::make_unique<PlayerProcess>(asUser(env, command), std::map<std::string, std::string>{});
  }

  // Ends the compositor (and with it its application).
  void stop() {
    if (!_cage) return;
    if (!_cage->exited()) {
      _cage->terminate();
      _cage->waitForExit(5000);
    }
    _cage.reset();
  }

  // The output as a picture (grim), or nothing when it could not be taken.
  GObjectPtr<GdkPixbuf> screenCopy(const std::string& name = "screen.png") const {
    const std::string path = scratch() + "/" + name;
    ::unlink(path.c_str());
    auto env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtimeDir()}, {"WAYLAND_DISPLAY", _display}};
    if (!_runSync(asUser(env, {"timeout", "10", "grim", path}))) return nullptr;
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
  }

  // The share of pixels (0..1) whose colour differs by more than `tolerance`
  // in any channel; 1 when the sizes differ.
  static double differingShare(GdkPixbuf* a, GdkPixbuf* b, int tolerance = 48) {
    const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    if (width != gdk_pixbuf_get_width(b) || height != gdk_pixbuf_get_height(b)) return 1.0;
    const int na = gdk_pixbuf_get_n_channels(a), nb = gdk_pixbuf_get_n_channels(b);
    const int sa = gdk_pixbuf_get_rowstride(a), sb = gdk_pixbuf_get_rowstride(b);
    const guchar* pa = gdk_pixbuf_read_pixels(a);
    const guchar* pb = gdk_pixbuf_read_pixels(b);
    long differing = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guchar* ca = pa + y * sa + x * na;
        const guchar* cb = pb + y * sb + x * nb;
        for (int c = 0; c < 3; ++c)
          if (std::abs(int(ca[c]) - int(cb[c])) > tolerance) {
            ++differing;
            break;
          }
      }
    return static_cast<double>(differing) / (static_cast<double>(width) * height);
  }

 private:
  // The first "wayland-N" socket in the runtime folder (it is the session's own).
  bool _findDisplay() {
    for (int n = 0; n < 10; ++n) {
      const std::string name = "wayland-" + std::to_string(n);
      const std::string path = runtimeDir() + "/" + name;
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        _display = name;
        return true;
      }
    }
    return false;
  }

  static bool _runSync(const std::vector<std::string>& argv) {
    std::vector<gchar*> args;
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr))
      return false;
    return g_spawn_check_wait_status(status, nullptr);
  }

  // The test user, made once per machine; a lock keeps concurrent runs in turn.
  static void _prepareTestUser() {
    int lock = ::open("/tmp/qen-r-cage-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!::getpwnam(testUser))
      _runSync({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                "/usr/sbin/nologin", testUser});
    if (lock >= 0) ::close(lock);
  }

  void _own(const std::string& path, mode_t mode) const {
    if (::chown(path.c_str(), _uid, _gid) != 0 || ::chmod(path.c_str(), mode) != 0)
      throw std::runtime_error("cannot hand " + path + " to the session's user");
  }

  TempDir _dir;
  std::string _home;  // empty: the session's own
  std::string _user;  // empty: the caller's own user
  uid_t _uid = 0;
  gid_t _gid = 0;
  std::string _display = "wayland-0";
  std::unique_ptr<PlayerProcess> _cage;
};

}  // namespace qen::testing
