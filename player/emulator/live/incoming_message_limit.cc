/*
 * Copies a WebSocket byte stream frame by frame and leaves out the data frames from the one on
 * that would take a message past the bound. filter switches between passing payload, counted down
 * in _payloadLeft, and gathering a header until _headerSize knows it to be whole; _headerComplete
 * then decides about the frame. All progress is kept in members, so a frame may be split between
 * calls at any byte.
 */
#include "emulator/live/incoming_message_limit.h"

#include <algorithm>
#include <cstring>

namespace qen {

namespace {

constexpr uint8_t finBit = 0x80;
constexpr uint8_t opcodeBits = 0x0f;
constexpr uint8_t controlBit = 0x08;
constexpr uint8_t maskBit = 0x80;
constexpr uint8_t lengthBits = 0x7f;
constexpr uint8_t continuation = 0x0;

}  // namespace

size_t IncomingMessageLimit::_headerSize() const {
  if (_headerHave < 2) return 0;
  const uint8_t length = _header[1] & lengthBits;
  const size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  const size_t mask = (_header[1] & maskBit) ? 4 : 0;
  // A second byte of 0xFE has the mask bit and length 126, which gives 2 + 2 + 4 = 8 bytes.
  return 2 + extended + mask;
}

void IncomingMessageLimit::_headerComplete() {
  const uint8_t length = _header[1] & lengthBits;
  uint64_t payload = length;
  if (length == 126) {
    payload = (uint64_t{_header[2]} << 8) | _header[3];
  } else if (length == 127) {
    payload = 0;
    for (int i = 0; i < 8; ++i) payload = (payload << 8) | _header[2 + i];
  }
  const uint8_t opcode = _header[0] & opcodeBits;
  const bool fin = (_header[0] & finBit) != 0;
  _payloadLeft = payload;
  _headerHave = 0;

  // Control frames may come between the frames of one message, so they leave _messageBytes alone.
  if (opcode & controlBit) {
    // The peer's close, pings and pongs pass, also once the limit tripped.
    _passPayload = true;
    return;
  }
  if (_tripped) {
    _passPayload = false;
    return;
  }
  // A text or binary frame starts a message; a continuation adds to it.
  const uint64_t before = opcode == continuation ? _messageBytes : 0;
  // Compared by subtraction because before + payload could wrap around. With a bound of 100 and 80
  // counted, a payload of 30 trips, as 80 is more than 70.
  if (payload > _max || before > _max - payload) {
    _tripped = true;
    _passPayload = false;
    return;
  }
  _passPayload = true;
  _messageBytes = fin ? 0 : before + payload;
}

size_t IncomingMessageLimit::filter(const uint8_t* in, size_t n, uint8_t* out) {
  size_t written = 0;
  size_t at = 0;
  while (at < n) {
    if (_payloadLeft > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(_payloadLeft, n - at));
      if (_passPayload) {
        std::memcpy(out + written, in + at, take);
        written += take;
      }
      _payloadLeft -= take;
      at += take;
      continue;
    }
    // A header, byte by byte until its size is known and it is whole.
    _header[_headerHave++] = in[at++];
    const size_t size = _headerSize();
    if (size == 0 || _headerHave < size) continue;
    const size_t headerBytes = _headerHave;
    _headerComplete();
    if (_passPayload) {
      std::memcpy(out + written, _header, headerBytes);
      written += headerBytes;
    }
  }
  return written;
}

}  // namespace qen
