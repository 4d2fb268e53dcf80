/*
 * Keeps count of wrong passwords per address and over all addresses, and turns the counts into
 * points in time before which no further password is looked at. A caller asks admit, waits that
 * long, checks the password and then reports failed or succeeded. The time is passed into each
 * call, and one guard must be shared by all connections for the counts to add up. There is no
 * locking, so the calls belong on one thread.
 */
#include "services/lan/ftp/ftp_login_guard.h"

#include <algorithm>

namespace qen {

using std::chrono::milliseconds;

// With the default limits, 1 gives 1 s, 2 gives 2 s, 3 gives 4 s and 7 gives 60 s, cut down from
// 64 s. The loop stops at the maximum, so a huge count cannot overflow the delay.
milliseconds FtpLoginGuard::_delayAfter(long long failuresOverFree) const {
  milliseconds delay = _limits.firstDelay;
  for (long long i = 1; i < failuresOverFree && delay < _limits.maxDelay; ++i) delay *= 2;
  return std::min(delay, _limits.maxDelay);
}

// An address without failures of its own, or one that has logged in, is not slowed by failures
// elsewhere.
bool FtpLoginGuard::_totalApplies(const Account* account) const {
  return _total.failures >= _limits.freeTotalFailures && account && account->failures > 0 && !account->trusted;
}

milliseconds FtpLoginGuard::waitFor(const std::string& address, Clock::time_point now) const {
  auto it = _addresses.find(address);
  const Account* account = it == _addresses.end() ? nullptr : &it->second;
  Clock::time_point until = now;
  if (account) until = std::max(until, account->notBefore);
  if (_totalApplies(account)) until = std::max(until, _total.notBefore);
  // Rounded up, so a timer of this length does not end before the moment it waits for.
  return std::chrono::ceil<milliseconds>(until - now);
}

// Booking moves notBefore on. With 3 failures and 1000 ms left, the first call returns 1000 and
// adds a step of 1000, so a second call at the same moment returns 2000.
milliseconds FtpLoginGuard::admit(const std::string& address, Clock::time_point now) {
  milliseconds wait = waitFor(address, now);
  if (wait.count() <= 0) return milliseconds(0);
  auto it = _addresses.find(address);
  Account& account = it->second;  // a wait comes only from a remembered address
  // The next password from here waits one more step after this one.
  if (account.notBefore > now)
    account.notBefore += _delayAfter(account.failures - _limits.freeFailures + 1);
  // The two waits are booked separately, since either may already be over while the other still
  // runs. The total one is shared, so it also moves on for other addresses that have failed.
  if (_totalApplies(&account) && _total.notBefore > now)
    _total.notBefore += _delayAfter(_total.failures - _limits.freeTotalFailures + 1);
  return wait;
}

bool FtpLoginGuard::failed(const std::string& address, Clock::time_point now) {
  if (now - _total.lastFailure > _limits.forgetAfter) _total.failures = 0;
  ++_total.failures;
  _total.lastFailure = now;
  // The failure that reaches the limit already sets a wait: 30 - 30 + 1 = 1, the first delay. The
  // maximum keeps a wait that was booked further ahead from being shortened.
  if (_total.failures >= _limits.freeTotalFailures)
    _total.notBefore =
        std::max(_total.notBefore, now + _delayAfter(_total.failures - _limits.freeTotalFailures + 1));

  bool isNew = false;
  Account& account = _account(address, now, isNew);
  ++account.failures;
  account.lastSeen = now;
  if (account.failures >= _limits.freeFailures)
    account.notBefore =
        std::max(account.notBefore, now + _delayAfter(account.failures - _limits.freeFailures + 1));
  return isNew;
}

// The total count is left as it is, so one good login does not end the slowdown for other
// addresses.
void FtpLoginGuard::succeeded(const std::string& address, Clock::time_point now) {
  bool isNew = false;
  Account& account = _account(address, now, isNew);
  account.failures = 0;
  account.notBefore = {};
  account.lastSeen = now;
  account.trusted = true;
}

int FtpLoginGuard::failuresFrom(const std::string& address) const {
  auto it = _addresses.find(address);
  return it == _addresses.end() ? 0 : it->second.failures;
}

void FtpLoginGuard::_forgetOld(Clock::time_point now) {
  std::erase_if(_addresses, [&](const auto& item) {
    const Account& a = item.second;
    // An entry whose wait is still running stays, otherwise forgetting it would cancel the wait.
    return !a.trusted && now - a.lastSeen > _limits.forgetAfter && a.notBefore <= now;
  });
}

// Finds or creates the entry. isNew is only ever set to true, so callers must start it at false.
FtpLoginGuard::Account& FtpLoginGuard::_account(const std::string& address, Clock::time_point now, bool& isNew) {
  auto it = _addresses.find(address);
  if (it != _addresses.end()) {
    // An address quiet for long starts afresh (and is worth a line again).
    Account& a = it->second;
    if (!a.trusted && now - a.lastSeen > _limits.forgetAfter && a.notBefore <= now) {
      a = Account{};
      isNew = true;
    }
    return a;
  }
  if (_addresses.size() >= _limits.maxAddresses) _forgetOld(now);
  // The lower bound of 1 keeps a limit of 0 from erasing out of an empty map. The entry to go is
  // chosen by lastSeen alone, so a trusted address can be dropped too and then loses its trust.
  if (_addresses.size() >= std::max<size_t>(_limits.maxAddresses, 1)) {
    auto quietest = std::min_element(_addresses.begin(), _addresses.end(), [](const auto& a, const auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    _addresses.erase(quietest);
  }
  isNew = true;
  return _addresses[address];
}

}  // namespace qen
