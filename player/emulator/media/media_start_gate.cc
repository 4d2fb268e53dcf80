/*
 * Parks coroutines on one-shots while the gate is closed and sets them all on opening.
 */
#include "emulator/media/media_start_gate.h"

namespace qen {

MediaStartGate& MediaStartGate::instance() {
  static MediaStartGate gate;
  return gate;
}

void MediaStartGate::close() { _open = false; }

void MediaStartGate::open() {
  _open = true;
  // Detaching the list first keeps the loop valid if a waiter re-enters the gate.
  for (auto& waiting : std::exchange(_waiting, {})) waiting.set(true);
}

Task<void> MediaStartGate::wait() {
  if (_open) co_return;
  OneShot<bool> opened;
  _waiting.push_back(opened);
  auto waiting = opened.wait();
  co_await waiting;
}

}  // namespace qen
