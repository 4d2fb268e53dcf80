#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "core/document.h"
#include "core/task.h"

namespace qen {

class ActionRunner;

// The "Value" step of the action runner in both directions: a touch-made
// value goes out under its LinkID (and shows at once unless the element
// waits for the echo); a value from the control link shows as a state, a
// text or a slider position, the last held back by the slider's feedback
// delay. Also runs a slider's press list while it is dragged.
class ElementValues {
 public:
  explicit ElementValues(ActionRunner& runner);
  ~ElementValues();
  ElementValues(const ElementValues&) = delete;
  ElementValues& operator=(const ElementValues&) = delete;

  // Applies a "Value" entry; true when the target is to be redrawn.
  bool applyValueProperty(const Json& entry, Json& target, Json& source, const std::string& value);

  static std::string resolveOutboundLinkId(const Json& entry, const Json& source, const Json& target);
  static bool wsOnlyValueUpdate(const std::string& linkId, const Json& source, const Json& target);

  // Holds a control-link value back for the slider's "delay_fb"; false when
  // the slider has no delay (or no id) and the value is to be shown at once.
  bool scheduleSliderFbValue(Json& slider, const std::string& value);
  void cancelSliderFbDelay(const Json& slider);
  void cancelAllSliderFeedback();
  size_t pendingCount() const { return _pending.size(); }

  // The body of the runner's fireSliderLinkIdActions.
  Task<void> fireSliderLinkIdActions(Json* slider, bool force);

 private:
  struct PendingSliderValue {
    ElementValues* owner = nullptr;
    std::string sliderId;
    Json* slider = nullptr;
    std::string value;
    guint timer = 0;
    ~PendingSliderValue();
  };
  static gboolean _onSliderTimer(gpointer data);
  void _commitSliderFbValue(Json& slider, const std::string& value);
  static void _showSliderValue(Json& slider, const std::string& value);

  ActionRunner& _runner;
  // At most one held-back value per slider id.
  std::unordered_map<std::string, std::unique_ptr<PendingSliderValue>> _pending;
};

}  // namespace qen
