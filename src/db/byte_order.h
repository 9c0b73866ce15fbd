#pragma once
// The order in which both stores look up a sync check's ids: the byte order
// of their texts (memcmp, then the shorter first), which is the order of the
// indexes that answer it, so that consecutive lookups walk the index from one
// end to the other instead of jumping about. Pure function; thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::db {

// The places of ids, in the byte order of the texts at those places. Equal
// texts keep no particular order among themselves.
std::vector<uint32_t> ByteOrder(const std::vector<std::string>& ids);

}  // namespace kestrum::db
