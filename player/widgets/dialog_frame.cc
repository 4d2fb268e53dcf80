/*
 * Builds a modal dialog from two nested event boxes: an outer one that paints the dimming and
 * takes presses, and a centred inner one that holds the card. A press on the card ends at the
 * inner box, so it does not travel up to the barrier's handler. The dimming and the tap callback
 * share one heap object, which the outer box owns.
 */
#include "widgets/dialog_frame.h"

#include <memory>

namespace qen {

namespace {

struct Barrier {
  double alpha;
  std::function<void()> onTap;
};

gboolean paintBarrier(GtkWidget*, cairo_t* cr, gpointer data) {
  cairo_set_source_rgba(cr, 0, 0, 0, static_cast<Barrier*>(data)->alpha);
  cairo_paint(cr);
  return FALSE;  // the card is drawn after
}

gboolean tapBarrier(GtkWidget*, GdkEventButton* event, gpointer data) {
  // The second press of a double click also brings a GDK_2BUTTON_PRESS, which is consumed here
  // without running the callback again.
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  auto* barrier = static_cast<Barrier*>(data);
  if (barrier->onTap) {
    auto onTap = barrier->onTap;  // the barrier may go in the call
    onTap();
  }
  return TRUE;
}

gboolean swallow(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

GtkWidget* DialogFrame::wrap(GtkWidget* card, double barrierAlpha, std::function<void()> onBarrierTap) {
  GtkWidget* barrier = gtk_event_box_new();
  gtk_widget_set_app_paintable(barrier, TRUE);
  gtk_widget_add_events(barrier, GDK_BUTTON_PRESS_MASK);
  auto* state = new Barrier{barrierAlpha, std::move(onBarrierTap)};
  // Freed together with the barrier, so the pointer given to both handlers below stays valid as
  // long as they can run.
  g_object_set_data_full(G_OBJECT(barrier), "qen-barrier", state, [](gpointer p) { delete static_cast<Barrier*>(p); });
  g_signal_connect(barrier, "draw", G_CALLBACK(paintBarrier), state);
  g_signal_connect(barrier, "button-press-event", G_CALLBACK(tapBarrier), state);

  // Presses on the card stay on the card.
  GtkWidget* catcher = gtk_event_box_new();
  gtk_widget_set_app_paintable(catcher, TRUE);
  gtk_widget_add_events(catcher, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(catcher, "button-press-event", G_CALLBACK(swallow), nullptr);
  gtk_widget_set_halign(catcher, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(catcher, GTK_ALIGN_CENTER);
  gtk_container_add(GTK_CONTAINER(catcher), card);
  gtk_container_add(GTK_CONTAINER(barrier), catcher);
  gtk_widget_show_all(barrier);
  return barrier;
}

GtkWidget* DialogFrame::card(GtkWidget* content, int maxWidth) {
  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(card), "qen-card");
  // A width of 0 or less leaves the content's own size request alone.
  if (maxWidth > 0) gtk_widget_set_size_request(content, maxWidth, -1);
  gtk_box_pack_start(GTK_BOX(card), content, TRUE, TRUE, 0);
  return card;
}

}  // namespace qen
