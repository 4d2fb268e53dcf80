#pragma once

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/glib_ptr.h"
#include "emulator/live/incoming_message_limit.h"

namespace qen {

// What stands between a WebSocket connection's socket and the WebSocket
// library reading it: a stream that hands on the peer's bytes in slices.
//
// - Each wake-up of the main loop reads for at most one slice of time (the
//   values read are applied within the same reads) and then yields, and the
//   socket's wake-up has a priority below drawing: a peer that keeps the
//   socket readable all the time still leaves every frame its turn.
// - Whole messages are bounded (IncomingMessageLimit): a message that goes
//   past the bound is dropped as it arrives and `onTooBig` is called, so that
//   the owner closes the connection.
class WebSocketInputGate {
 public:
  struct Limits {
    uint64_t maxMessageBytes = 16u << 20;
    unsigned sliceMs = 8;
    int priority = G_PRIORITY_HIGH_IDLE + 30;  // below drawing (G_PRIORITY_HIGH_IDLE + 20)
  };

  // A stream for the WebSocket library over a connected `base`; `already`
  // holds bytes that were read past the end of the handshake.
  static GObjectPtr<GIOStream> wrap(GObjectPtr<GIOStream> base, std::string already, Limits limits);
  // The gate of a stream made by `wrap`, or null.
  static WebSocketInputGate* of(GIOStream* stream);

  // Once, from inside a read of the WebSocket library, when a message went
  // past the bound: schedule the close, do not close from in here.
  std::function<void()> onTooBig;
  bool tripped() const { return _limit.tripped(); }
  // Bytes handed on to the WebSocket library so far.
  uint64_t passedBytes() const { return _passed; }

  // The stream's reads (the GObject side of the stream calls these).
  gssize readNonblocking(void* buffer, gsize count, GCancellable* cancellable, GError** error);
  gssize readBlocking(void* buffer, gsize count, GCancellable* cancellable, GError** error);
  bool isReadable() const;
  GSource* createSource(GObject* stream, GCancellable* cancellable) const;

 private:
  friend struct GateAccess;
  WebSocketInputGate(GObjectPtr<GIOStream> base, std::string already, Limits limits);

  // Filters bytes read (n of them in `_scratch`) into the caller's buffer.
  gsize _pass(gsize n, void* buffer);
  bool _sliceOver(gint64 now) const;
  gsize _room(gsize count) const;

  GObjectPtr<GIOStream> _base;
  GPollableInputStream* _baseInput;  // owned by `_base`
  std::string _already;
  size_t _alreadyAt = 0;
  IncomingMessageLimit _limit;
  Limits _limits;
  gint64 _sliceStart = 0;  // 0: no slice under way
  uint64_t _passed = 0;
  bool _notified = false;
  std::array<uint8_t, 4096> _scratch{};
};

}  // namespace qen
