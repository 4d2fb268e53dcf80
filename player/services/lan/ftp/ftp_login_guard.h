#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace qen {

// Slows password guessing down per client address and in total, whatever
// the number of connections a guesser opens. After `freeFailures` wrong
// passwords an address waits before its next password is looked at, the
// wait doubling with each further failure up to `maxDelay`. When failures
// from everywhere add up to `freeTotalFailures`, every address that has
// failed at all waits the same way (counted over all of them), unless it has
// logged in before: a guesser with many addresses gets no more tries than
// one with a single address.
//
// Memory is bounded: at most `maxAddresses` are remembered; an address is
// forgotten `forgetAfter` after its last failure, and when the table is full
// the longest quiet one goes first. Pure bookkeeping on the caller's thread:
// the waiting itself is the caller's (a timer, never a blocked loop).
class FtpLoginGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int freeFailures = 3;
    int freeTotalFailures = 30;
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay{60000};
    std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
    size_t maxAddresses = 1024;
  };

  FtpLoginGuard() = default;
  explicit FtpLoginGuard(Limits limits) : _limits(limits) {}

  // How long a password from `address` must wait before it is looked at (0:
  // at once). A wait is booked: a second password from the same address
  // meanwhile waits one step longer, so parallel connections gain nothing.
  std::chrono::milliseconds admit(const std::string& address, Clock::time_point now);
  // The wait admit would give, without booking it.
  std::chrono::milliseconds waitFor(const std::string& address, Clock::time_point now) const;
  // A wrong password from `address`. True for the first failure of an
  // address that was not remembered (the one time it is worth a log line).
  bool failed(const std::string& address, Clock::time_point now);
  // A right password: the address is trusted and its failures forgotten.
  void succeeded(const std::string& address, Clock::time_point now);

  int failuresFrom(const std::string& address) const;
  long long totalFailures() const { return _total.failures; }
  size_t rememberedAddresses() const { return _addresses.size(); }
  const Limits& limits() const { return _limits; }

 private:
  struct Account {
    int failures = 0;
    Clock::time_point notBefore{};
    Clock::time_point lastSeen{};
    bool trusted = false;
  };
  std::chrono::milliseconds _delayAfter(long long failuresOverFree) const;
  void _forgetOld(Clock::time_point now);
  Account& _account(const std::string& address, Clock::time_point now, bool& isNew);
  bool _totalApplies(const Account* account) const;

  Limits _limits;
  std::unordered_map<std::string, Account> _addresses;
  struct {
    long long failures = 0;
    Clock::time_point notBefore{};
    Clock::time_point lastFailure{};
  } _total;
};

}  // namespace qen
