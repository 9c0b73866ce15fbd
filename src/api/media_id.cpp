/*
 * Derives media ids from their inputs alone, so equal prefixes and seconds clash and CreateMedia
 * appends a suffix.
 */
#include "api/media_id.h"

#include <algorithm>

namespace kestrum::api {

std::string base36(int64_t v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  while (u > 0) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  // Digits come out lowest first; the sign goes last so reversing puts it in front.
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string makeMediaID(std::string_view device_id, std::string_view external_id, const util::Time& captured) {
  return std::string(device_id.substr(0, 8)) + "-" + std::string(external_id.substr(0, 8)) + "-" +
         base36(captured.Unix());
}

}  // namespace kestrum::api
