#pragma once

#include <cstddef>
#include <cstdint>

namespace qen {

// Bounds whole WebSocket messages as their frames arrive, counting the
// payload of a message across its continuation frames (the WebSocket library
// checks each frame on its own). It reads the byte stream from the peer frame
// by frame and passes it on unchanged while messages stay within the bound.
// The frame header that would take a message past it trips the limit: from
// there on every data frame is dropped whole, header and payload, so nothing
// of it reaches memory, while control frames (the peer's close, pings) still
// pass. The owner then closes the connection.
class IncomingMessageLimit {
 public:
  // The most bytes a header can hold back from one call to the next.
  static constexpr size_t maxHeaderBytes = 14;

  explicit IncomingMessageLimit(uint64_t maxMessageBytes) : _max(maxMessageBytes) {}

  // Passes on what of `in[0..n)` is to be kept, written to `out`, which must
  // have room for n + maxHeaderBytes bytes; returns how many were written.
  // A header that is not complete yet is held back and written whole later.
  size_t filter(const uint8_t* in, size_t n, uint8_t* out);

  // A message went past the bound.
  bool tripped() const { return _tripped; }
  // The payload counted so far of the message being received.
  uint64_t messageBytes() const { return _messageBytes; }

 private:
  // The size of the header whose first bytes are held (0 while unknown).
  size_t _headerSize() const;
  void _headerComplete();

  uint64_t _max;
  uint8_t _header[maxHeaderBytes] = {};
  size_t _headerHave = 0;
  uint64_t _payloadLeft = 0;
  bool _passPayload = true;
  uint64_t _messageBytes = 0;
  bool _tripped = false;
};

}  // namespace qen
