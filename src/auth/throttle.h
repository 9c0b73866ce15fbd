#pragma once
// Slows repeated failed sign-ins for one user name from one address, so that
// guessing a password costs a guesser time without ever refusing the owner.
//
// A run of failures for a (name, address) pair counts once it reaches
// kFreeFailures within kWindow of its first failure; from then on every
// attempt for that pair, whatever its outcome, is answered after a delay
// that starts at kFirstDelay and doubles with each further failure up to
// kMaxDelay. Delaying a right password too keeps the time of an answer from
// telling a guesser that it failed before the delay has passed. A success
// ends the run; so do kWindow without a failure.
//
// Memory is fixed: at most `capacity` pairs are kept, each by a digest of
// the name and the address (a name is as long as a client likes), and the
// pair whose last failure is oldest gives way to a new one.
//
// Safe to call from any number of threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/sha256.h"

namespace kestrum::auth {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 10;
  static constexpr Clock::duration kWindow = std::chrono::minutes(15);
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr size_t kDefaultCapacity = 4096;

  // now: the clock every call reads (tests step their own).
  explicit SignInThrottle(std::function<Clock::time_point()> now = Clock::now,
                          size_t capacity = kDefaultCapacity);

  // How long to hold back the answer to an attempt for name from address
  // that starts now; zero unless the pair's failures count.
  std::chrono::milliseconds Delay(std::string_view name, std::string_view address) const;

  // The attempt's outcome.
  void Failed(std::string_view name, std::string_view address);
  void Succeeded(std::string_view name, std::string_view address);

 private:
  struct Entry {
    util::Sha256Digest key;
    int failures = 0;  // in the current run, saturating
    Clock::time_point first;
    Clock::time_point last;
  };

  static util::Sha256Digest keyOf(std::string_view name, std::string_view address);
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The pair's place in entries_, or kNone. Call with mu_ held.
  size_t find(const util::Sha256Digest& key) const;
  // Whether the run of e is over at now.
  static bool ended(const Entry& e, Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // grows up to capacity_, unordered
};

}  // namespace kestrum::auth
