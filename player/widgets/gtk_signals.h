#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace qen {

// Runs `action` on a signal whose handler takes only its emitter ("clicked",
// "activate", "changed"). The action lives as long as the connection.
inline gulong onSignal(gpointer instance, const char* signal, std::function<void()> action) {
  using Action = std::function<void()>;
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(+[](gpointer, gpointer data) {
        // A copy: the action may end the widget that holds it.
        Action run = *static_cast<Action*>(data);
        run();
      }),
      new Action(std::move(action)), [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
      GConnectFlags(0));
}

// A list whose rows each carry their own action, run when the row is
// activated (tapped, or activated from the keyboard).
inline void setRowAction(GtkListBoxRow* row, std::function<void()> action) {
  using Action = std::function<void()>;
  g_object_set_data_full(G_OBJECT(row), "qen-row-action", new Action(std::move(action)),
                         [](gpointer data) { delete static_cast<Action*>(data); });
}

inline void runRowActions(GtkListBox* list) {
  g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer) {
                     using Action = std::function<void()>;
                     auto* action = static_cast<Action*>(g_object_get_data(G_OBJECT(row), "qen-row-action"));
                     if (!action) return;
                     Action run = *action;
                     run();
                   }),
                   nullptr);
}

}  // namespace qen
