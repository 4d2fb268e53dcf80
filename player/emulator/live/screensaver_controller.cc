/*
 * Keeps one timeout pending while the panel is in use and replaces it on a touch. When it fires,
 * the panel turns idle and no new timeout is armed; the next touch sends the wake value, starts
 * the wake actions and only then arms the timer again.
 */
#include "emulator/live/screensaver_controller.h"

#include <algorithm>

#include "core/text.h"

namespace qen {

// A unit of at least 1 ms keeps a zero from turning every idle time into an immediate timeout.
ScreensaverController::ScreensaverController(Json& project, CanvasRunner& runner, ControlLink* link, unsigned unitMs)
    : _project(project), _runner(runner), _link(link), _unitMs(std::max(1u, unitMs)) {}

ScreensaverController::~ScreensaverController() = default;

long long ScreensaverController::idleSeconds(const Json& project) {
  long long seconds = text::parseWholeNumber(doc::trimmedText(doc::member(project, "screensaver_time"))).value_or(0);
  return std::max(0LL, seconds);
}

std::string ScreensaverController::linkId(const Json& project) {
  return doc::trimmedText(doc::member(project, "screensaver_link_id"));
}

void ScreensaverController::scheduleRestart() {
  _timer.reset();
  if (_disposed) return;
  const long long seconds = idleSeconds(_project);
  if (seconds <= 0 || linkId(_project).empty()) return;
  // Longer than a GLib timer can count is as good as never.
  const double ms = std::min(static_cast<double>(seconds) * _unitMs, static_cast<double>(G_MAXUINT));
  // The product is formed as a double, so it cannot overflow: 5000000 seconds at 1000 ms give 5e9,
  // which is cut to 4294967295 ms, about 49.7 days.
  _timer = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &ScreensaverController::_onTimer,
                                       this, nullptr));
}

gboolean ScreensaverController::_onTimer(gpointer data) {
  auto* self = static_cast<ScreensaverController*>(data);
  // Returning G_SOURCE_REMOVE destroys the source, so the handle gives up its id first and a later
  // reset cannot remove a dead one.
  self->_timer.release();
  self->_timeOut();
  return G_SOURCE_REMOVE;
}

void ScreensaverController::_timeOut() {
  // Checked again because the document may have changed since the timer was armed.
  if (linkId(_project).empty()) return;
  _idle = true;
  _send("1");
  _runList("screensaver_action1");
}

void ScreensaverController::onUserActivity() {
  if (_disposed || idleSeconds(_project) <= 0) return;
  if (_idle) {
    _send("0");
    _runList("screensaver_action0");
    _idle = false;
  }
  scheduleRestart();
}

// Final: the flag turns later touches and restarts into no-ops, while action runs already started
// are left alone.
void ScreensaverController::dispose() {
  _disposed = true;
  _timer.reset();
}

void ScreensaverController::_send(const std::string& value) {
  const std::string id = linkId(_project);
  // Not queued: a value the link cannot carry now is dropped.
  if (id.empty() || !_link || !_link->canSend()) return;
  _link->sendUpdate(id, value);
}

void ScreensaverController::_runList(const char* key) {
  Json* list = doc::member(_project, key);
  if (!list || !list->is_array() || list->empty()) return;
  // The runner copies the entries; the project object stands in for the element.
  _tasks.spawn(_runner.runActions(list, &_project, true), "[qen-r] screensaver actions: ");
}

}  // namespace qen
