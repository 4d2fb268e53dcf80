#pragma once

#include <gtk/gtk.h>

namespace qen {

// A turning ring of spokes drawn with Cairo in the widget's text colour. The
// toolkit's own spinner draws an icon of the icon theme, and its first frame
// reads the theme and loads the SVG loader: too dear for the splash, which
// must be on screen at once.
class BusySpinner {
 public:
  explicit BusySpinner(int size);
  ~BusySpinner();
  BusySpinner(const BusySpinner&) = delete;
  BusySpinner& operator=(const BusySpinner&) = delete;

  GtkWidget* widget() const { return _area; }

  // One turn, in microseconds of frame time.
  static constexpr gint64 turnUs = 1000000;
  static constexpr int spokes = 12;

 private:
  static gboolean _onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean _onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  GtkWidget* _area;
  guint _tick = 0;
  int _step = 0;  // the spoke drawn brightest
};

}  // namespace qen
