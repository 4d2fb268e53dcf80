#pragma once

// The start-up figures under the cage kiosk compositor (headless Wayland
// output, as a user that is not root): the player against the same bare GTK
// window on the same compositor, and the boot of the service's command
// (`cage -d -- qen_r_player PROJECT`) to the player's READY=1 on a
// NOTIFY_SOCKET of our own, confirmed with a screen copy (grim).
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cage_session.h"
#include "support/player_process.h"

namespace qen::bench {

using testing::CageSession;
using testing::PlayerProcess;

inline long long monotonicAfter(const std::string& line, const std::string& marker) {
  auto at = line.find(marker);
  return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + marker.size());
}

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A client of the running compositor, as its user: ms from exec to the
// monotonic time that it prints after `marker`.
inline std::optional<double> cageClientMs(CageSession& session, const std::vector<std::string>& program,
                                          std::map<std::string, std::string> env, const std::string& marker) {
  for (const auto& [name, value] : session.environment()) env.emplace(name, value);
  env["WAYLAND_DISPLAY"] = "wayland-0";
  const long long started = g_get_monotonic_time();
  PlayerProcess process(session.asUser(env, program), {});
  auto line = process.waitForText(marker, 30000);
  // A polite end: the user switch passes it on to the client.
  process.terminate();
  process.waitForExit(5000);
  if (!line) {
    std::fprintf(stderr, "%s under cage did not report \"%s\":\n%s\n", program[0].c_str(), marker.c_str(),
                 process.output().c_str());
    return std::nullopt;
  }
  return static_cast<double>(monotonicAfter(*line, marker) - started) / 1000.0;
}

// A datagram socket in the session's folder that the service manager's
// messages (READY=1) reach.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : _path(path) {
    ::unlink(path.c_str());
    _socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    const bool bound = _socket && g_socket_bind(_socket, address, FALSE, nullptr);
    g_object_unref(address);
    if (!bound) throw std::runtime_error("cannot bind " + path);
    g_socket_set_blocking(_socket, FALSE);
    ::chmod(path.c_str(), 0666);  // the player runs as the session's user
  }
  ~NotifySocket() {
    if (_socket) g_object_unref(_socket);
    ::unlink(_path.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return _path; }
  // Whether a message holding `text` has arrived (reads what is waiting).
  bool received(const std::string& text) {
    char buffer[4096];
    for (;;) {
      gssize n = g_socket_receive(_socket, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) return _seen;
      if (std::string(buffer, static_cast<size_t>(n)).find(text) != std::string::npos) _seen = true;
    }
  }

 private:
  std::string _path;
  GSocket* _socket = nullptr;
  bool _seen = false;
};

struct BootSample {
  double readyMs = 0;
  double shownMs = -1;        // the first screen copy that shows the page (-1: none within 5 s of READY=1)
  double differingShare = 1;  // of the last screen copy against the expected page
};

// One boot of the service's command: a fresh compositor with the player as
// its application, from exec to READY=1, then a screen copy.
inline std::optional<BootSample> bootOnce(const std::string& player, const std::string& project,
                                          const std::string& home, const std::vector<std::string>& cageOptions,
                                          std::map<std::string, std::string> settings, GdkPixbuf* expected) {
  CageSession session;
  session.useHome(home);
  NotifySocket notify(session.scratch() + "/notify.sock");
  settings["NOTIFY_SOCKET"] = notify.path();
  const long long started = g_get_monotonic_time();
  if (!session.start(cageOptions, {player, project}, settings)) {
    std::fprintf(stderr, "cage did not start:\n%s\n", session.compositor()->output().c_str());
    return std::nullopt;
  }
  long long ready = 0;
  testing::runUntil(
      [&] {
        if (notify.received("READY=1")) ready = g_get_monotonic_time();
        return ready != 0 || session.compositor()->exited();
      },
      60000);
  if (!ready) {
    std::fprintf(stderr, "no READY=1 from the player under cage:\n%s\n", session.compositor()->output().c_str());
    return std::nullopt;
  }
  BootSample sample;
  sample.readyMs = static_cast<double>(ready - started) / 1000.0;
  // The compositor composes the frame that READY=1 follows a moment later.
  testing::runUntil(
      [&] {
        auto copy = session.screenCopy();
        if (!copy) return false;
        sample.differingShare = CageSession::differingShare(copy.get(), expected);
        if (sample.differingShare >= 0.01) return false;
        sample.shownMs = static_cast<double>(g_get_monotonic_time() - started) / 1000.0;
        return true;
      },
      5000);
  return sample;
}

// Prints the cage rows; false when a round failed.
inline bool runCageStartup(int rounds, const std::string& build) {
  const std::string missing = CageSession::missingTools();
  if (!missing.empty()) {
    std::printf("\ncage: not measured (missing %s)\n", missing.c_str());
    return true;
  }
  const std::string player = build + "/qen_r_player";
  // One home for every round, with the project in it (its workspace beside it).
  CageSession homeKeeper;
  const std::string demo = homeKeeper.home() + "/demo.vesk";
  std::filesystem::copy_file(build + "/demo.vesk", demo);
  // Kiosk mode, as on a panel (the service's unit gets it with Environment=QEN_R_KIOSK=1).
  std::map<std::string, std::string> settings{{"QEN_R_KIOSK", "1"},
                                              {"QEN_R_STARTUP_TIMING", "1"},
                                              {"QEN_R_DATA_DIR", build + "/data"},
                                              {"QEN_R_SINGLE_INSTANCE_PORT", "47918"}};

  // Start-up into a compositor that is already running, against the bare window.
  std::vector<double> playerMs, bareMs, ratios;
  {
    CageSession session;
    session.useHome(homeKeeper.home());
    // cage ends with its application: one that only waits keeps it up.
    if (!session.start({}, {"sleep", "3600"})) {
      std::fprintf(stderr, "cage did not start:\n%s\n", session.compositor()->output().c_str());
      return false;
    }
    for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
      auto b = cageClientMs(session, {build + "/bare_window_probe"}, {}, "first frame ");
      auto p = cageClientMs(session, {player, demo}, settings, "[qen-r] timing: first page ");
      if (!b || !p) return false;
      if (round < 0) continue;
      playerMs.push_back(*p);
      bareMs.push_back(*b);
      ratios.push_back(*p / *b);
      std::printf("cage round %d: player %.0f ms, bare window %.0f ms\n", round + 1, *p, *b);
    }
  }
  const double pm = medianOf(playerMs), bm = medianOf(bareMs);
  std::printf("\ncage (headless Wayland, 1280x720, the player in kiosk mode), median of %d rounds\n", rounds);
  std::printf("  cage: exec -> first page presented: %.0f ms   bare window first frame: %.0f ms   ratio %.2f"
              " (rounds' own: %.2f)\n",
              pm, bm, pm / bm, medianOf(ratios));

  // The boot: the service's command line, then the same on a turned output,
  // whose screen copies show every frame (cage 0.1.4 scans an output-sized
  // client buffer out directly, and its copies then repeat the last composed frame).
  GObjectPtr<GdkPixbuf> expected;
  {
    testing::TempDir folder;
    const std::string out = folder / "expected.png";
    const gchar* argv[] = {nullptr, demo.c_str(), out.c_str(), "--width", "1280", "--height", "720", nullptr};
    const std::string tool = build + "/qen_r_render";
    argv[0] = tool.c_str();
    gint status = 0;
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                     nullptr, nullptr, &status, nullptr))
      expected.reset(gdk_pixbuf_new_from_file(out.c_str(), nullptr));
  }
  if (!expected) {
    std::fprintf(stderr, "qen_r_render made no picture of the demo\n");
    return false;
  }
  for (const auto& [label, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"cage -d -- qen_r_player", {}}, {"cage -d -r -r -- qen_r_player", {"-r", "-r"}}}) {
    std::vector<double> readyMs, shownMs;
    for (int round = -1; round < rounds; ++round) {
      auto sample = bootOnce(player, demo, homeKeeper.home(), options, settings, expected.get());
      if (!sample) return false;
      if (round < 0) continue;
      readyMs.push_back(sample->readyMs);
      if (sample->shownMs >= 0) shownMs.push_back(sample->shownMs);
      std::printf("boot round %d (%s): READY=1 at %.0f ms; first page in a screen copy at %.0f ms"
                  " (last copy differs in %.1f %%)\n",
                  round + 1, label.c_str(), sample->readyMs, sample->shownMs, sample->differingShare * 100);
    }
    std::sort(readyMs.begin(), readyMs.end());
    std::printf("  boot (%s): exec -> READY=1: median %.0f ms, min %.0f ms, max %.0f ms;"
                " first page confirmed by grim in %zu of %d, median at %.0f ms\n",
                label.c_str(), medianOf(readyMs), readyMs.front(), readyMs.back(), shownMs.size(), rounds,
                shownMs.empty() ? -1.0 : medianOf(shownMs));
  }
  return true;
}

}  // namespace qen::bench
