#include "emulator/live/waiting_run_limit.h"

#include <utility>

#include "core/log.h"

namespace qen {

WaitingRunLimit::WaitingRunLimit(size_t limit, std::string what, std::string setting)
    : _limit(limit), _what(std::move(what)), _setting(std::move(setting)) {}

// Places still held by runs point here: the owner destroys its runs first.
WaitingRunLimit::~WaitingRunLimit() = default;

bool WaitingRunLimit::tryTake() {
  if (_waiting < _limit) {
    ++_waiting;
    return true;
  }
  ++_refused;
  // The first refusal is reported at once; those that follow within the
  // minute are counted and reported when it is over.
  if (!_minute) {
    _report();
    _minute = SourceId(g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 60, &WaitingRunLimit::_onMinute, this, nullptr));
  }
  return false;
}

void WaitingRunLimit::_report() {
  log::line("[WS] " + std::to_string(_refused) + " " + _what + " refused: " + std::to_string(_waiting) +
            " already wait, the most allowed (" + _setting + ")");
  _refused = 0;
}

gboolean WaitingRunLimit::_onMinute(gpointer data) {
  auto* self = static_cast<WaitingRunLimit*>(data);
  if (self->_refused == 0) {
    self->_minute.release();
    return G_SOURCE_REMOVE;
  }
  self->_report();
  return G_SOURCE_CONTINUE;
}

}  // namespace qen
