/*
 * Draws a ring of fading spokes that turns with the widget's frame clock. The tick callback
 * derives the leading spoke from the time and queues a redraw, and the draw handler reads that
 * index. Because the position comes from time and not from counted frames, skipped frames do not
 * slow the turn.
 */
#include "widgets/busy_spinner.h"

#include <cmath>

namespace qen {

BusySpinner::BusySpinner(int size) {
  _area = gtk_drawing_area_new();
  // Takes ownership of the floating reference, so the pointer stays valid until the destructor
  // even if a container drops the widget first.
  g_object_ref_sink(_area);
  gtk_widget_set_size_request(_area, size, size);
  g_signal_connect(_area, "draw", G_CALLBACK(&BusySpinner::_onDraw), this);
  _tick = gtk_widget_add_tick_callback(_area, &BusySpinner::_onTick, this, nullptr);
}

BusySpinner::~BusySpinner() {
  // Both callbacks carry this object's address, and a container may keep the widget alive longer,
  // so they are disconnected first.
  gtk_widget_remove_tick_callback(_area, _tick);
  g_signal_handlers_disconnect_by_data(_area, this);
  g_object_unref(_area);
}

gboolean BusySpinner::_onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<BusySpinner*>(data);
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  // Multiplied before dividing, since the integer division would otherwise always give 0. With 12
  // spokes, a quarter of a turn gives 3.
  const int step = static_cast<int>((now % turnUs) * spokes / turnUs);
  // Drawn again only when another spoke leads.
  if (step != self->_step) {
    self->_step = step;
    gtk_widget_queue_draw(widget);
  }
  return G_SOURCE_CONTINUE;
}

gboolean BusySpinner::_onDraw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<BusySpinner*>(data);
  const double width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  const double radius = std::min(width, height) / 2;
  if (radius <= 1) return TRUE;
  GdkRGBA colour;
  gtk_style_context_get_color(gtk_widget_get_style_context(widget), gtk_widget_get_state_flags(widget), &colour);
  cairo_translate(cr, width / 2, height / 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, std::max(1.5, radius / 4));
  // Adding the spoke count keeps the remainder from going negative: with 12 spokes, step 1 and
  // spoke 3 give 10 behind.
  for (int i = 0; i < spokes; ++i) {
    // The leading spoke is brightest; those behind it fade.
    const int behind = (self->_step - i + spokes) % spokes;
    // The quarter turn subtracted puts spoke 0 at the top; cairo's y axis points down, so the
    // spokes run clockwise.
    const double angle = 2 * M_PI * i / spokes - M_PI / 2;
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha * (1.0 - 0.75 * behind / spokes));
    cairo_move_to(cr, std::cos(angle) * radius * 0.45, std::sin(angle) * radius * 0.45);
    cairo_line_to(cr, std::cos(angle) * radius * 0.85, std::sin(angle) * radius * 0.85);
    cairo_stroke(cr);
  }
  return TRUE;
}

}  // namespace qen
