/*
 * Keeps a bounded table of failure runs, keyed by a digest of address and name, and derives a
 * delay from each run's count. Failed opens, restarts or extends a run, Succeeded removes it, and
 * Delay only reads. A run that has ended stays in the table until its pair fails again or
 * succeeds, or a new pair takes its slot.
 */
#include "auth/throttle.h"

#include <algorithm>
#include <utility>

namespace kestrum::auth {

// A capacity of 0 becomes 1, because Failed needs an entry to overwrite when the table is full.
SignInThrottle::SignInThrottle(std::function<Clock::time_point()> now, size_t capacity)
    : now_(std::move(now)), capacity_(std::max<size_t>(capacity, 1)) {}

util::Sha256Digest SignInThrottle::keyOf(std::string_view name, std::string_view address) {
  // The address first and a NUL between: no name and address can pass for
  // another pair (an address holds no NUL).
  util::Sha256 h;
  h.Update(address.data(), address.size());
  h.Update("", 1);
  h.Update(name.data(), name.size());
  return h.Final();
}

size_t SignInThrottle::find(const util::Sha256Digest& key) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return i;
  return kNone;
}

// Below kFreeFailures a run also ends by age: with failures at minutes 0 and 14 it is over at
// minute 15. From the tenth failure on, only a quiet window ends it.
bool SignInThrottle::ended(const Entry& e, Clock::time_point now) {
  if (now - e.last >= kWindow) return true;
  return e.failures < kFreeFailures && now - e.first >= kWindow;
}

std::chrono::milliseconds SignInThrottle::Delay(std::string_view name, std::string_view address) const {
  const util::Sha256Digest key = keyOf(name, address);
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const size_t i = find(key);
  if (i == kNone) return std::chrono::milliseconds(0);
  const Entry& e = entries_[i];
  if (ended(e, now) || e.failures < kFreeFailures) return std::chrono::milliseconds(0);
  std::chrono::milliseconds d = kFirstDelay;
  // Twelve failures double twice, 250 to 500 to 1000 ms. Stopping at kMaxDelay also bounds the
  // loop for large counts.
  for (int n = kFreeFailures; n < e.failures && d < kMaxDelay; ++n) d *= 2;
  return std::min(d, kMaxDelay);
}

void SignInThrottle::Failed(std::string_view name, std::string_view address) {
  const util::Sha256Digest key = keyOf(name, address);
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const size_t i = find(key);
  Entry* e = i == kNone ? nullptr : &entries_[i];
  if (e == nullptr) {
    if (entries_.size() < capacity_) {
      // Allocates the full table at the first failure; later calls change nothing.
      entries_.reserve(capacity_);
      e = &entries_.emplace_back();
    } else {
      e = &*std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.last < b.last; });
    }
    *e = Entry{key, 0, now, now};
  } else if (ended(*e, now)) {
    *e = Entry{key, 0, now, now};
  }
  // Far beyond the point where the delay stops growing; no overflow.
  if (e->failures < 1000) ++e->failures;
  // Updated even when the count is saturated, since both the quiet window and the choice of entry
  // to replace depend on it.
  e->last = now;
}

void SignInThrottle::Succeeded(std::string_view name, std::string_view address) {
  const util::Sha256Digest key = keyOf(name, address);
  std::lock_guard lock(mu_);
  const size_t i = find(key);
  if (i == kNone) return;
  // Fills the gap with the last entry, which is fine because find relies on no order.
  entries_[i] = entries_.back();
  entries_.pop_back();
}

}  // namespace kestrum::auth
