#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace qen {

class BusySpinner;

// The first thing the window shows: the application icon, the headline, a
// tap hint and a spinner on the page colour. A tap anywhere runs `onTap`.
class PlayerSplashOverlay {
 public:
  explicit PlayerSplashOverlay(std::function<void()> onTap);
  ~PlayerSplashOverlay();
  PlayerSplashOverlay(const PlayerSplashOverlay&) = delete;
  PlayerSplashOverlay& operator=(const PlayerSplashOverlay&) = delete;

  GtkWidget* widget() const { return _root; }

  // Side of the icon on the splash, in pixels.
  static constexpr int iconSize = 160;

 private:
  static gboolean _onPress(GtkWidget* widget, GdkEvent* event, gpointer self);
  GtkWidget* _root;
  std::unique_ptr<BusySpinner> _spinner;
  std::function<void()> _onTap;
};

}  // namespace qen
