/*
 * Carries out the "Value" step in both directions and runs the press list of a dragged slider.
 * applyValueProperty splits on the entry's "_from_ws" mark: a touch-made value is sent under the
 * LinkID that resolveOutboundLinkId picks, while a control-link value for a slider may first be
 * held in _pending. A held value ends in _commitSliderFbValue when its GLib timer fires. The entry
 * points at the slider document, so it must be cancelled before that document goes away.
 */
#include "emulator/live/element_values.h"

#include <cmath>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "emulator/live/action_runner.h"
#include "emulator/live/element_links.h"
#include "emulator/input/slider_helpers.h"
#include "emulator/scene/state_helpers.h"

namespace qen {

namespace {

constexpr const char* kBrightnessLinkId = "30001";

// An element's LinkID for the outbound rule, where "0" counts as none.
std::string linkIdUnlessZero(const Json& element) {
  std::string linkId = ElementLinks::linkId(element);
  return linkId == "0" ? std::string() : linkId;
}

}  // namespace

ElementValues::ElementValues(ActionRunner& runner) : _runner(runner) {}

// Dropping the entries removes their timers, whose callbacks would otherwise reach a destroyed
// owner.
ElementValues::~ElementValues() { cancelAllSliderFeedback(); }

ElementValues::PendingSliderValue::~PendingSliderValue() {
  // 0 means that no timer runs. _onSliderTimer sets it before it erases the entry, so a source
  // that is already ending is not removed a second time.
  if (timer) g_source_remove(timer);
}

// ---------------------------------------------------------------- the value step

bool ElementValues::applyValueProperty(const Json& entry, Json& target, Json& source, const std::string& value) {
  const bool fromWs = doc::boolean(doc::member(entry, "_from_ws"));
  if (!fromWs) {
    std::string linkId = resolveOutboundLinkId(entry, source, target);
    if (linkId == kBrightnessLinkId) {
      // The player serves this LinkID itself: the value comes straight back.
      auto update = std::make_shared<const Json>(Json{{"LinkID", kBrightnessLinkId}, {"Value", value}});
      // This function cannot wait, so the delivery runs as a task of its own. deliver takes its
      // arguments by value and so does not depend on the locals here.
      _runner._tasks.spawn(_runner._feedback.deliver(linkId, std::move(update)), "[WS] brightness value failed: ");
      return true;
    }
    if (!linkId.empty()) {
      // When the target itself listens to this LinkID it keeps its old value for now, and the
      // update coming back from the control system changes it. Showing the value here as well
      // would run ahead of that answer.
      bool waitsForEcho = wsOnlyValueUpdate(linkId, source, target);
      if (_runner._link) _runner._link->sendUpdate(linkId, value);
      if (waitsForEcho) return true;
    }
  } else if (ElementLinks::isSlider(target)) {
    if (scheduleSliderFbValue(target, value)) return true;
    _showSliderValue(target, value);
    return true;
  }

  const std::string trimmed = text::trim(value);
  // Written before the states are looked at, so the attribute holds the new value even when no
  // state matches and false is returned.
  ElementLinks::setAttribute(target, "Value", trimmed);
  // A touch-made slider value is taken as it is.
  if (ElementLinks::isSlider(target)) return true;

  const Json& states = doc::objectOrEmpty(doc::member(target, "states"));
  if (trimmed.empty()) return true;
  // A touch-made value without a state asks for no redraw. From the control link, text is written
  // into the states, while a number is only logged: "7" with just the states "0" and "1" leaves
  // "current_state" as it was.
  if (!doc::member(states, trimmed)) {
    if (!fromWs) return false;
    if (!StateHelpers::wsValueLooksNumeric(trimmed)) {
      StateHelpers::setTextInAllStates(target, trimmed);
      log::line("[WS] LinkID Value is text → set text in all states element=" +
                log::outside(ElementLinks::id(target), 120) + " value=" + log::outside(trimmed, 120));
    } else {
      log::line("[WS] Value state \"" + log::outside(trimmed, 120) + "\" missing in states for " +
                log::outside(ElementLinks::id(target), 120));
    }
    return true;
  }
  doc::set(target, "current_state", trimmed);
  return true;
}

// The entry's own "link_id" wins, then the source and then the target if they have "LinkID"
// feedback. Last comes a LinkID whatever the feedback type, now with the target first; only in
// this last round does "0" count as none.
std::string ElementValues::resolveOutboundLinkId(const Json& entry, const Json& source, const Json& target) {
  if (std::string own = doc::trimmedText(doc::member(entry, "link_id")); !own.empty()) return own;
  if (ElementLinks::feedbackIs(source, "LinkID"))
    if (std::string linkId = ElementLinks::linkId(source); !linkId.empty()) return linkId;
  if (ElementLinks::feedbackIs(target, "LinkID"))
    if (std::string linkId = ElementLinks::linkId(target); !linkId.empty()) return linkId;
  if (std::string linkId = linkIdUnlessZero(target); !linkId.empty()) return linkId;
  return linkIdUnlessZero(source);
}

bool ElementValues::wsOnlyValueUpdate(const std::string& linkId, const Json& source, const Json& target) {
  if (ElementLinks::feedbackIs(target, "LinkID") && ElementLinks::linkId(target) == linkId) return true;
  // If source and target are one object, the test above has already settled it. This one covers
  // two objects that share an id, where the source is the one that listens.
  return ElementLinks::id(source) == ElementLinks::id(target) && ElementLinks::feedbackIs(source, "LinkID") &&
         ElementLinks::linkId(source) == linkId;
}

void ElementValues::_showSliderValue(Json& slider, const std::string& value) {
  auto [up, down] = SliderHelpers::sliderLimitsFromElement(slider);
  Json raw = value;
  // The value is held within the slider's limits but not snapped to its step, unlike in
  // fireSliderLinkIdActions.
  double clamped = SliderHelpers::clampSlider(up, down, SliderHelpers::parseSliderNum(&raw, down));
  ElementLinks::setAttribute(slider, "Value", SliderHelpers::formatSliderValue(clamped));
}

// ---------------------------------------------------------------- slider feedback delay

bool ElementValues::scheduleSliderFbValue(Json& slider, const std::string& value) {
  long long delay = StateHelpers::sliderDelayFbMs(slider);
  if (delay <= 0) return false;
  std::string id = ElementLinks::id(slider);
  if (id.empty()) return false;
  auto& pending = _pending[id];
  if (!pending) {
    pending = std::make_unique<PendingSliderValue>();
    pending->owner = this;
    pending->sliderId = id;
  }
  // Renewed with each value, since the same id may by now belong to another document object.
  pending->slider = &slider;
  pending->value = value;
  // Trailing: every new value starts the full delay again.
  if (pending->timer) g_source_remove(pending->timer);
  // With a delay of 300 ms, values at 0 and 200 ms give one change, at 500 ms, with the second
  // value. The cap keeps a very long delay from wrapping in the narrower guint.
  pending->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(delay, G_MAXUINT)),
                                      &ElementValues::_onSliderTimer, pending.get(), nullptr);
  return true;
}

gboolean ElementValues::_onSliderTimer(gpointer data) {
  auto* pending = static_cast<PendingSliderValue*>(data);
  pending->timer = 0;  // this source ends as the callback returns
  ElementValues* self = pending->owner;
  // What the commit needs is taken out first, because the erase below frees the entry. Erasing
  // before the commit also leaves the id free for a new held value.
  Json* slider = pending->slider;
  std::string value = std::move(pending->value);
  self->_pending.erase(pending->sliderId);  // destroys *pending
  self->_commitSliderFbValue(*slider, value);
  return G_SOURCE_REMOVE;
}

void ElementValues::_commitSliderFbValue(Json& slider, const std::string& value) {
  _showSliderValue(slider, value);
  std::string id = ElementLinks::id(slider);
  if (!id.empty()) {
    std::string owner = ActionRunner::ownerPageId(slider);
    auto visible = _runner.visiblePageIdsForLinkId();
    _runner._registry.refreshElement(id, owner.empty() ? std::nullopt : std::optional<std::string>(owner), &visible);
  }
  _runner._refreshUi();
}

// Erasing the entry also removes its timer through the destructor; without a held value nothing
// happens.
void ElementValues::cancelSliderFbDelay(const Json& slider) { _pending.erase(ElementLinks::id(slider)); }

void ElementValues::cancelAllSliderFeedback() { _pending.clear(); }

// ---------------------------------------------------------------- slider drags

Task<void> ElementValues::fireSliderLinkIdActions(Json* slider, bool force) {
  auto [up, down] = SliderHelpers::sliderLimitsFromElement(*slider);
  double step = SliderHelpers::sliderStepFromElement(*slider);
  const Json* rawValue = doc::member(doc::member(*slider, "attributes"), "Value");
  // A missing or unreadable value counts as the lower limit.
  double current = text::parseReal(doc::text(rawValue)).value_or(down);
  double stepped = SliderHelpers::snapSliderToStep(current, down, up, step);
  // A drag within one step does not run the list again: with limits from 0 and a step of 5, moving
  // from 10.2 to 11 stays at 10. `force` skips this comparison.
  if (!force) {
    const Json* last = doc::member(*slider, "_slider_last_linkid_value");
    std::optional<double> previous;
    if (last && last->is_number()) previous = last->get<double>();
    else if (last && last->is_string()) previous = text::parseReal(last->get_ref<const std::string&>());
    if (previous && std::fabs(*previous - stepped) < 1e-9) co_return;
  }
  // Noted before the list runs, so a drag event that comes while the run waits is compared with
  // this value.
  doc::set(*slider, "_slider_last_linkid_value", stepped);
  doc::set(*slider, "_slider_linkid_value_override", SliderHelpers::formatSliderValue(stepped));

  Json* list = doc::member(*slider, "action1");
  _runner.clearActionFlags(list);
  auto queue = ActionRunner::_queueFromList(list);
  std::exception_ptr failure;
  if (queue) {
    try {
      auto run = _runner._processQueue(std::move(*queue), slider, false);
      co_await std::move(run);
    } catch (...) {
      // The error is kept until the override is erased, so the override does not outlast a failed
      // run. The slider must stay alive across the wait, as it is used again afterwards.
      failure = std::current_exception();
    }
  }
  slider->erase("_slider_linkid_value_override");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qen
