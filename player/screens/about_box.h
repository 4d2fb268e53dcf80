#pragma once

#include <gtk/gtk.h>

#include <string>

namespace qen {

// The toolkit's about box with the player's name and one paragraph.
class AboutBox {
 public:
  static void show(GtkWindow* parent);
  // The paragraph without its markup: every "<...>" removed, nothing put in its place.
  static std::string withoutTags(const std::string& text);
};

}  // namespace qen
