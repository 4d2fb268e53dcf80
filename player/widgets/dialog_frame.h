#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace qen {

// A dialog as a route: a full-size barrier that dims what lies below, with
// the dialog's card centred on it. A tap on the barrier (never on the card)
// runs `onBarrierTap` when one is given.
class DialogFrame {
 public:
  // `barrierAlpha`: 0 (clear) .. 1 (black). Returns a new floating widget.
  static GtkWidget* wrap(GtkWidget* card, double barrierAlpha, std::function<void()> onBarrierTap);
  // A card: raised, rounded, in the page colour, at most `maxWidth` wide.
  static GtkWidget* card(GtkWidget* content, int maxWidth);
};

}  // namespace qen
