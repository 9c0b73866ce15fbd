#include "db/byte_order.h"

#include <algorithm>

namespace kestrum::db {

// Each id's first 16 bytes, as two big-endian integers, settle most
// comparisons without reaching the texts, which lie all over the heap; equal
// leads compare the whole texts.
std::vector<uint32_t> ByteOrder(const std::vector<std::string>& ids) {
  struct Key {
    uint64_t high, low;
    uint32_t place;
  };
  auto lead = [](const std::string& s, size_t from) {
    uint64_t v = 0;
    for (size_t i = from; i < from + 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return v;
  };
  std::vector<Key> keys(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) keys[i] = Key{lead(ids[i], 0), lead(ids[i], 8), static_cast<uint32_t>(i)};
  std::sort(keys.begin(), keys.end(), [&ids](const Key& a, const Key& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return ids[a.place] < ids[b.place];
  });
  std::vector<uint32_t> order(ids.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].place;
  return order;
}

}  // namespace kestrum::db
