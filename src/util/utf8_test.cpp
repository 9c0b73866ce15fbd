#include "util/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace kestrum::util {
namespace {

std::string dumped(const std::string& s, nlohmann::json::error_handler_t handler) {
  return nlohmann::json(s).dump(-1, ' ', false, handler);
}

TEST(UTF8Test, ReplacedTextsAreWrittenAsTheLibraryWritesTheOriginal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3(", "\xef\xbf\xbd("},             // the byte that broke the sequence is kept
      {"\xe6\x97", "\xef\xbf\xbd"},           // cut short at the end
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.out);
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.out);
  }
  // Any bytes at all: the replaced text is valid, and written as JSON it is
  // exactly what the library writes for the original with its replace handler.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', '"', '\x00', '\x7f', '\x80', '\xbf', '\xc2', '\xc3', '\xe0', '\xed',
                           '\xef', '\xf0', '\xf4', '\xf5', '\xff', '\xa0', '\x9f', '\x8f'};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 12, ' ');
    for (char& ch : s) ch = alphabet[rng() % sizeof alphabet];
    const std::string replaced = ReplaceInvalidUTF8(s);
    ASSERT_TRUE(IsValidUTF8(replaced));
    ASSERT_EQ(dumped(replaced, nlohmann::json::error_handler_t::strict),
              dumped(s, nlohmann::json::error_handler_t::replace))
        << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace kestrum::util
