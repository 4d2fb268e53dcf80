#pragma once

// What the Wayland kiosk tests share: the renderer's picture of a page of the
// demo at the output's size, the player's settings for a run of its own and
// screen copies taken until one shows a given picture.

#include <gio/gio.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>

#include "support/cage_session.h"
#include "support/free_port.h"

namespace qen::testing {

constexpr double kSamePicture = 0.01;  // share of differing pixels still counted as the same page

// The demo's `page` (its first page when empty) as the renderer draws it at
// the output's size.
inline GObjectPtr<GdkPixbuf> renderedPage(const std::string& folder, const std::string& page = "") {
  const std::string out = folder + "/expected" + page + ".png";
  std::vector<const gchar*> argv = {QEN_RENDER_TOOL, QEN_DEMO_BUNDLE, out.c_str(), "--width", "1280", "--height", "720"};
  if (!page.empty()) argv.insert(argv.end(), {"--page", page.c_str()});
  argv.push_back(nullptr);
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr))
    return nullptr;
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_file(out.c_str(), nullptr));
}

// The player's settings for a run of its own: ports nobody else uses.
inline std::map<std::string, std::string> kioskSettings() {
  return {
      {"QEN_R_KIOSK", "1"},
      {"QEN_R_DATA_DIR", QEN_DATA_DIR},
      {"QEN_R_SPLASH_MS", "500"},
      {"QEN_R_SINGLE_INSTANCE_PORT", std::to_string(freeLoopbackPort())},
      {"QEN_R_FTP_PORT", std::to_string(freeLoopbackPort())},
      {"QEN_R_NOTIFY_TCP_PORT", std::to_string(freeLoopbackPort())},
      {"QEN_R_UDP_DISCOVERY_PORT", std::to_string(freeLoopbackPort(SOCK_DGRAM))},
  };
}

// A rectangle of the output, in pixels.
struct OutputArea {
  int x;
  int y;
  int width;
  int height;
};

// CageSession::differingShare within `area` of both pictures.
inline double differingShareIn(GdkPixbuf* a, GdkPixbuf* b, OutputArea area) {
  GObjectPtr<GdkPixbuf> partOfA(gdk_pixbuf_new_subpixbuf(a, area.x, area.y, area.width, area.height));
  GObjectPtr<GdkPixbuf> partOfB(gdk_pixbuf_new_subpixbuf(b, area.x, area.y, area.width, area.height));
  return CageSession::differingShare(partOfA.get(), partOfB.get());
}

// Takes screen copies of `session` until `done` accepts one (given the copy)
// or `timeoutMs` passes; the last copy stays in `lastCopy`.
template <typename Accept>
void watchScreen(CageSession& session, GObjectPtr<GdkPixbuf>& lastCopy, int timeoutMs, Accept done) {
  auto next = std::chrono::steady_clock::now();
  runUntil(
      [&] {
        if (std::chrono::steady_clock::now() < next) return false;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        auto shot = session.screenCopy();
        if (!shot) return false;
        lastCopy = std::move(shot);
        return done(lastCopy.get());
      },
      timeoutMs);
}

// Screen copies until one shows `picture`; the share of differing pixels of
// the last copy.
inline double waitForPicture(CageSession& session, GObjectPtr<GdkPixbuf>& lastCopy, GdkPixbuf* picture,
                             int timeoutMs) {
  double share = 1.0;
  watchScreen(session, lastCopy, timeoutMs, [&](GdkPixbuf* copy) {
    share = CageSession::differingShare(copy, picture);
    return share < kSamePicture;
  });
  return share;
}

}  // namespace qen::testing
