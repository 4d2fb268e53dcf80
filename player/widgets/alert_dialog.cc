/*
 * Builds an alert from GTK widgets and pushes it as a route that does not hide what lies below.
 * The buttons and the barrier handler are wired before the push yields the route's id, so they
 * share a heap cell that is filled in afterwards. Pressing a button removes the route with that
 * button's value.
 */
#include "widgets/alert_dialog.h"

#include <memory>

#include "widgets/dialog_frame.h"
#include "widgets/display_text.h"

namespace qen {

namespace {

// One per button, owned by its signal connection and freed with it. The navigator is only borrowed
// and must outlive the dialog.
struct ButtonTarget {
  Navigator* navigator;
  std::shared_ptr<Navigator::RouteId> route;
  std::string value;
};

void onButton(GtkButton*, gpointer data) {
  auto* target = static_cast<ButtonTarget*>(data);
  // GLib holds the closure while the handler runs, so the target stays valid even if the removal
  // destroys the button.
  target->navigator->remove(*target->route, target->value);
}

}  // namespace

Navigator::RouteId AlertDialog::show(Navigator& navigator, const std::string& title, const std::string& body,
                                     std::vector<Button> buttons, bool closesOnBarrierTap) {
  // Holds 0 until the push; no handler can run before then, as the main loop does not turn in
  // between.
  auto route = std::make_shared<Navigator::RouteId>(0);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  GtkWidget* heading = gtk_label_new(displayText(title).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(heading), "qen-title");
  GtkWidget* text = gtk_label_new(displayText(body).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  // Breaks inside a word too long for the line, such as a path, which would otherwise widen the
  // dialog.
  gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(text), FALSE);
  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);

  GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(row), 8);
  for (auto& b : buttons) {
    GtkWidget* button = gtk_button_new_with_label(b.label.c_str());
    auto* target = new ButtonTarget{&navigator, route, std::move(b.value)};
    g_signal_connect_data(button, "clicked", G_CALLBACK(onButton), target,
                          [](gpointer p, GClosure*) { delete static_cast<ButtonTarget*>(p); }, GConnectFlags(0));
    gtk_container_add(GTK_CONTAINER(row), button);
  }
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);

  // Stays empty when a tap beside the alert must not close it.
  std::function<void()> onBarrier;
  if (closesOnBarrierTap) onBarrier = [&navigator, route] { navigator.remove(*route); };
  GtkWidget* dialog = DialogFrame::wrap(DialogFrame::card(column, 480), 0.54, std::move(onBarrier));
  *route = navigator.push(dialog, {.name = "alert", .opaque = false});
  return *route;
}

}  // namespace qen
