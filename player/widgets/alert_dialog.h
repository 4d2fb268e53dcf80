#pragma once

#include <string>
#include <vector>

#include "widgets/navigator.h"

namespace qen {

// A modal alert: a title, a text and a row of buttons, as a dialog route.
// The route's result is the value of the button pressed; a tap beside the
// alert (when allowed) closes it without a result.
class AlertDialog {
 public:
  struct Button {
    std::string label;
    std::string value;
  };

  static Navigator::RouteId show(Navigator& navigator, const std::string& title, const std::string& body,
                                 std::vector<Button> buttons, bool closesOnBarrierTap = true);
};

}  // namespace qen
