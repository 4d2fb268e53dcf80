#pragma once

#include <cstdint>

namespace qen {

// Lets events pass at most `ratePerSecond` a second on average, with bursts of
// up to `burst` after a quiet time. Time is given by the caller (monotonic
// microseconds), so the bucket itself never reads a clock.
class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, double burst);

  // True, and one token used, when an event may pass at `nowUs`.
  bool take(std::int64_t nowUs);

 private:
  double _ratePerUs;
  double _burst;
  double _tokens;
  std::int64_t _lastUs = -1;
};

}  // namespace qen
