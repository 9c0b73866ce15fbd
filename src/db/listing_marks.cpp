/*
 * Keeps mark sets in a map by listing, with a recency list of listing names beside it; a set
 * stores its own place in that list, so it can be moved or erased without a search. A reader
 * copies marks out with find, and add appends what its walk found beyond them. Both drop a set
 * whose generation, total or devices differ from the caller's.
 */
#include "db/listing_marks.h"

#include <algorithm>

namespace kestrum::db {

void ListingMarks::setStride(int64_t stride) {
  std::lock_guard lock(mu_);
  stride_.store(std::max<int64_t>(stride, 1), std::memory_order_relaxed);
  // A mark's position is a multiple of the stride, so marks made with the old one would name wrong
  // positions.
  sets_.clear();
  recent_.clear();
  held_ = 0;
  changed();
}

ListingMarks::Found ListingMarks::find(const std::string& listing, uint64_t generation,
                                       int64_t total, const std::vector<std::string>& devices,
                                       size_t want) {
  std::lock_guard lock(mu_);
  Found out;
  auto it = sets_.find(listing);
  if (it == sets_.end()) return out;
  Set& s = it->second;
  if (s.generation != generation || s.total != total || s.devices != devices) {
    drop(it);
    return out;
  }
  recent_.splice(recent_.begin(), recent_, s.used);
  const size_t n = std::min(want, s.marks.size());
  out.marks.assign(s.marks.begin(), s.marks.begin() + static_cast<std::ptrdiff_t>(n));
  out.end = s.end;
  return out;
}

// Compares nothing and leaves the recency order alone; find does both.
std::optional<ListingMarks::Dated> ListingMarks::dated(const std::string& listing) {
  std::lock_guard lock(mu_);
  auto it = sets_.find(listing);
  if (it == sets_.end()) return std::nullopt;
  return Dated{it->second.generation, it->second.total, it->second.devices};
}

void ListingMarks::add(const std::string& listing, uint64_t generation, int64_t total,
                       const std::vector<std::string>& devices, size_t from,
                       std::vector<ListingKey> marks, std::optional<int64_t> end) {
  std::lock_guard lock(mu_);
  // A set made under an older generation than the current one is stale at
  // birth.
  if (!external_ && generation != this->generation()) return;
  auto it = sets_.find(listing);
  if (it != sets_.end()) {
    // With 3 marks held, only a walk with from == 3 may append, and none once end is known.
    Set& s = it->second;
    if (s.generation != generation || s.total != total || s.devices != devices) {
      drop(it);
      it = sets_.end();
    } else if (s.marks.size() != from || s.end) {
      return;  // another walk got here first
    }
  }
  if (it == sets_.end()) {
    if (from != 0) return;  // the marks before these are gone
    recent_.push_front(listing);
    Set s;
    s.generation = generation;
    s.total = total;
    s.devices = devices;
    s.used = recent_.begin();
    it = sets_.emplace(listing, std::move(s)).first;
  }
  Set& s = it->second;
  held_ += marks.size();
  s.marks.insert(s.marks.end(), std::make_move_iterator(marks.begin()),
                 std::make_move_iterator(marks.end()));
  s.end = end;
  // Splicing keeps s.used valid. The loop below may drop this very set, so s must not be used
  // after it.
  recent_.splice(recent_.begin(), recent_, s.used);
  // Make room from the least recently used end; the set just added to goes
  // last, and only when it alone is over the limit.
  while (held_ > kMaxMarks && !recent_.empty()) drop(sets_.find(recent_.back()));
}

// Caller holds mu_. The list node goes first because its iterator lives in the map entry.
void ListingMarks::drop(std::unordered_map<std::string, Set>::iterator it) {
  held_ -= it->second.marks.size();
  recent_.erase(it->second.used);
  sets_.erase(it);
}

}  // namespace kestrum::db
