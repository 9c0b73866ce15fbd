/*
 * Exercises hashing and checking through the public functions with real bcrypt work, covering
 * round trips, refused input and malformed hashes. The last test measures elapsed time, so it
 * depends on how evenly the machine runs.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace kestrum::auth {
namespace {

TEST(Password, HashFormAndCheck) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok()) << h.error.message();
  EXPECT_EQ(h.value.substr(0, 7), "$2a$10$");
  // 7 characters of prefix, 22 of salt and 31 of digest.
  EXPECT_EQ(h.value.size(), 60u);
  EXPECT_TRUE(CheckPassword(h.value, "correct horse"));
  EXPECT_FALSE(CheckPassword(h.value, "correct horsE"));
  EXPECT_FALSE(CheckPassword(h.value, ""));

  // A fresh salt every time.
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value, h.value);
  EXPECT_TRUE(CheckPassword(again.value, "correct horse"));
}

// A published $2a$ vector: hashes made by other bcrypt implementations check.
TEST(Password, ChecksForeignHash) {
  // Cost 5 here shows that checking follows the cost in the hash rather than the one used for new
  // hashes.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

TEST(Password, LengthLimitIs72Bytes) {
  const std::string p72(72, 'x');
  auto h = HashPassword(p72);
  ASSERT_TRUE(h.ok()) << h.error.message();
  EXPECT_TRUE(CheckPassword(h.value, p72));

  auto too_long = HashPassword(p72 + "y");
  EXPECT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error.message(), "bcrypt: password length exceeds 72 bytes");
  // bcrypt itself would read only the first 72 bytes and say yes.
  EXPECT_FALSE(CheckPassword(h.value, p72 + "y"));
}

TEST(Password, NulBytesAreNotCutShort) {
  // The explicit length keeps all 7 bytes; built from the bare literal, the string would end at
  // "abc".
  EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)).ok());
  auto h = HashPassword("abc");
  ASSERT_TRUE(h.ok());
  // Passed on as a C string this password would read as "abc" and match, so only the NUL check
  // makes it fail.
  EXPECT_FALSE(CheckPassword(h.value, std::string("abc\0def", 7)));
}

TEST(Password, MalformedHashesNeverMatch) {
  // The last entry is well formed except for its cost: 99 is above bcrypt's maximum of 31.
  for (const char* hash : {"", "*0", "*1", "$2a$10$short", "plain", "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
    EXPECT_FALSE(CheckPassword(hash, "U*U")) << hash;
    // An empty password is acceptable input, so the refusal has to come from the hash.
    EXPECT_FALSE(CheckPassword(hash, "")) << hash;
  }
}

// A malformed stand-in hash would fail at once and give unknown names
// away by their speed.
TEST(Password, NobodysCheckCostsAsMuchAsARealOne) {
  auto h = HashPassword("right");
  ASSERT_TRUE(h.ok());
  auto median = [](const std::function<void()>& f) {
    double t[5];
    for (double& x : t) {
      const auto start = std::chrono::steady_clock::now();
      f();
      x = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(std::begin(t), std::end(t));
    // The middle of five sorted times, so one or two slow runs do not shift the result much.
    return t[2];
  };
  const double real = median([&] { EXPECT_FALSE(CheckPassword(h.value, "wrong")); });
  const double nobody = median([] { EXPECT_FALSE(CheckPasswordOfNobody("right")); });
  // Only a lower bound: if the real check takes 60 ms, the other must take at least 30 ms. The
  // slack absorbs timing noise, while a hash rejected early would take almost none.
  EXPECT_GE(nobody, 0.5 * real) << nobody << " ms against " << real << " ms";
}

}  // namespace
}  // namespace kestrum::auth
