#pragma once

#include <glib.h>

#include <cstddef>
#include <string>

#include "core/glib_ptr.h"

namespace qen {

// A bound on the runs of one kind that may wait at once (each holds its
// timer and its entries). A run takes a place while it lives and frees it
// when it ends or is destroyed; past the bound a new run is refused. Refusals
// are reported in one log line a minute, with their count.
class WaitingRunLimit {
 public:
  // `what` names the runs in the log line; `setting` is the setting that
  // changes the bound.
  WaitingRunLimit(size_t limit, std::string what, std::string setting);
  ~WaitingRunLimit();
  WaitingRunLimit(const WaitingRunLimit&) = delete;
  WaitingRunLimit& operator=(const WaitingRunLimit&) = delete;

  // A place held by one run; moved into the run, released with it.
  class Place {
   public:
    Place() = default;
    explicit Place(WaitingRunLimit* owner) : _owner(owner) {}
    Place(Place&& other) noexcept : _owner(other._owner) { other._owner = nullptr; }
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (_owner) --_owner->_waiting;
    }

   private:
    WaitingRunLimit* _owner = nullptr;
  };

  // Whether one more run may wait; when not, the refusal is counted.
  bool tryTake();
  // The place that a successful `tryTake` reserved.
  Place place() { return Place(this); }

  size_t waiting() const { return _waiting; }
  size_t limit() const { return _limit; }
  // Refusals not yet reported.
  size_t refusedUnreported() const { return _refused; }

 private:
  void _report();
  static gboolean _onMinute(gpointer self);

  size_t _limit;
  std::string _what;
  std::string _setting;
  size_t _waiting = 0;
  size_t _refused = 0;
  SourceId _minute;  // while running, refusals are only counted
};

}  // namespace qen
