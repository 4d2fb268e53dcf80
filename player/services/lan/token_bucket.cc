/*
 * Keeps a fractional token count that refills with the caller's clock up to the burst, and each
 * event let through spends one token.
 */
#include "services/lan/token_bucket.h"

#include <algorithm>

namespace qen {

// Starts full; a burst below 1 could never let an event pass.
TokenBucket::TokenBucket(double ratePerSecond, double burst)
    : _ratePerUs(std::max(ratePerSecond, 0.0) / 1e6), _burst(std::max(burst, 1.0)), _tokens(_burst) {}

bool TokenBucket::take(std::int64_t nowUs) {
  // A clock that went back refills nothing.
  if (_lastUs >= 0 && nowUs > _lastUs)
    _tokens = std::min(_burst, _tokens + static_cast<double>(nowUs - _lastUs) * _ratePerUs);
  if (_lastUs < 0 || nowUs > _lastUs) _lastUs = nowUs;
  if (_tokens < 1.0) return false;
  _tokens -= 1.0;
  return true;
}

}  // namespace qen
