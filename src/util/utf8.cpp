/*
 * Both public functions walk the text byte by byte through one state table. IsValidUTF8 stops at
 * the first rejected byte; ReplaceInvalidUTF8 calls it first and rebuilds the text only when it
 * fails. The state is a local and the table is constant, so concurrent calls do not affect each
 * other.
 */
#include "util/utf8.h"

#include <array>
#include <cstdint>

namespace kestrum::util {
namespace {

// Bjoern Hoehrmann's DFA, as the JSON library decodes with it: 0 accepts,
// 1 rejects, anything else waits for more bytes.
constexpr uint8_t kAccept = 0;
// A dead end: row 1 of the table leads only back to 1, so a caller that reads on must reset the
// state to kAccept.
constexpr uint8_t kReject = 1;

// The first 256 entries give each byte its class; nine rows of 16 follow, one per state, indexed
// by class: 256 + 9 * 16 = 400.
constexpr std::array<uint8_t, 400> kUTF8 = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  // 00..1F
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  // 20..3F
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  // 40..5F
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  // 60..7F
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   9,   9,   9,   9,   9,   9,
    9,   9,   9,   9,   9,   9,   9,   9,   9,   9,  // 80..9F
    7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,   7,
    7,   7,   7,   7,   7,   7,   7,   7,   7,   7,  // A0..BF
    8,   8,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,   2,
    2,   2,   2,   2,   2,   2,   2,   2,   2,   2,  // C0..DF
    0xA, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x4, 0x3, 0x3,  // E0..EF
    0xB, 0x6, 0x6, 0x6, 0x5, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8,  // F0..FF
    0x0, 0x1, 0x2, 0x3, 0x5, 0x8, 0x7, 0x1, 0x1, 0x1, 0x4, 0x6, 0x1, 0x1, 0x1, 0x1,  // s0..s0
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   0,   1,   1,   1,   1,
    1,   0,   1,   0,   1,   1,   1,   1,   1,   1,  // s1..s2
    1,   2,   1,   1,   1,   1,   1,   2,   1,   2,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,
    1,   2,   1,   1,   1,   1,   1,   1,   1,   1,  // s3..s4
    1,   2,   1,   1,   1,   1,   1,   1,   1,   2,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,
    1,   3,   1,   3,   1,   1,   1,   1,   1,   1,  // s5..s6
    1,   3,   1,   1,   1,   1,   1,   3,   1,   3,   1,   1,   1,   1,   1,   1,   1,   3,   1,   1,   1,   1,
    1,   1,   1,   1,   1,   1,   1,   1,   1,   1,  // s7..s8
};

// Byte 0xC3 has class 2, so from state 0 the entry is 256 + 0 + 2 = 258, which holds 2: one more
// byte awaited.
uint8_t step(uint8_t state, uint8_t byte) { return kUTF8[256u + state * 16u + kUTF8[byte]]; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool ascii(std::string_view s) {
  // Where plain char is signed, 0xC3 is negative and would pass as ASCII without the cast.
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  if (ascii(s)) return true;
  uint8_t state = kAccept;
  for (char ch : s) {
    state = step(state, static_cast<uint8_t>(ch));
    if (state == kReject) return false;
  }
  // Any other state means the text ended inside a sequence.
  return state == kAccept;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  uint8_t state = kAccept;
  size_t start = 0;  // where the sequence being read began
  for (size_t i = 0; i < s.size(); ++i) {
    state = step(state, static_cast<uint8_t>(s[i]));
    if (state == kAccept) {
      // Copied only once complete, so no part of a broken sequence reaches out.
      out.append(s.substr(start, i + 1 - start));
      start = i + 1;
    } else if (state == kReject) {
      // A byte that broke a sequence begun before it is read again on its own.
      if (i > start) --i;
      // For C3 28, byte 28 rejects at i = 1; i steps back to 0 and start becomes 1, so 28 is read
      // afresh and kept. A byte rejected at start itself is not reread, so the loop always
      // advances.
      out.append(kReplacement);
      state = kAccept;
      start = i + 1;
    }
  }
  if (state != kAccept) out.append(kReplacement);
  return out;
}

}  // namespace kestrum::util
