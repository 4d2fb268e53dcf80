#pragma once

#include <vector>

#include "core/one_shot.h"
#include "core/task.h"

namespace qen {

// Holds back the start of media players while the program's first page is
// being prepared: the first player loads the media library and starts a
// core, work that would compete for the processor and memory with the first
// picture. Streams show their progress indicator meanwhile. Open unless the
// application closes it; once opened it stays open. Main thread.
class MediaStartGate {
 public:
  static MediaStartGate& instance();

  // Players wait from now on (the application at start).
  void close();
  // Lets every waiting player go on, and all later ones at once.
  void open();
  bool isOpen() const { return _open; }

  // Completes once the gate is open.
  Task<void> wait();

 private:
  bool _open = true;
  std::vector<OneShot<bool>> _waiting;
};

}  // namespace qen
