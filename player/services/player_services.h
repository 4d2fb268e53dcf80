#pragma once

#include "core/task.h"

namespace qen {

// The network services that let an editor PC find and feed the player.
// Started once at boot; never fails towards its caller.
class PlayerServices {
 public:
  static PlayerServices& instance();

  Task<void> start();
  bool started() const { return _started; }

 private:
  PlayerServices() = default;
  bool _started = false;
};

}  // namespace qen
