/*
 * Checks the parsing of digest fields and the SHA-256 helpers against one known digest, that of
 * "abc", written once in base64 and once in hex. A table runs field values through
 * ParseDigestField and compares the kind, and the digest too where a SHA-256 is expected. The
 * other tests read the field through a Request's headers and put the same digest through hashing,
 * hex and base64.
 */
#include "http/digest_field.h"

#include <gtest/gtest.h>

namespace kestrum::http {
namespace {

// SHA-256 of "abc".
constexpr const char* kAbcB64 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
constexpr const char* kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DigestField, Cases) {
  const std::string abc = std::string("sha-256=:") + kAbcB64 + ":";
  struct Case {
    std::string value;
    DigestField::Kind kind;
  } cases[] = {
      {abc, DigestField::kSha256},
      {"  " + abc + "  ", DigestField::kSha256},
      {"sha-512=:AAAA:, " + abc, DigestField::kSha256},
      {abc + ";p=1, unixsum=(1 2);q=\"x\", id-sha-256=?1", DigestField::kSha256},
      {std::string("sha-256=:") + std::string(kAbcB64).substr(0, 43) + ":", DigestField::kSha256},  // unpadded
      {"sha-256=:AAAA:, " + abc, DigestField::kSha256},  // the later member wins
      {"sha-512=:AAAA:", DigestField::kNone},
      {"", DigestField::kNone},
      {"sha-256=:AAAA:", DigestField::kMalformed},                   // 3 bytes
      {"sha-256=:" + std::string(43, 'A') + "B=:", DigestField::kMalformed},  // stray bits
      {"sha-256=:ab$c:", DigestField::kMalformed},
      {"sha-256=" + std::string(kAbcHex), DigestField::kMalformed},  // not a byte sequence
      {"sha-256", DigestField::kMalformed},                          // boolean
      {abc + ",", DigestField::kMalformed},
      {"SHA-256=:" + std::string(kAbcB64) + ":", DigestField::kMalformed},
      {"sha-256=:" + std::string(kAbcB64), DigestField::kMalformed},  // unterminated
      {"sha-512=\"open", DigestField::kMalformed},
      {abc + " x", DigestField::kMalformed},
  };
  for (const auto& c : cases) {
    DigestField f = ParseDigestField(c.value);
    EXPECT_EQ(f.kind, c.kind) << c.value;
    if (c.kind == DigestField::kSha256) {
      // The kind alone cannot show which of two sha-256 members was used; only the digest shows
      // that the later one won.
      EXPECT_EQ(util::HexDigest(f.digest), kAbcHex) << c.value;
    }
  }
}

// The two lines spell the name in different case. The first alone holds no sha-256 and would give
// kNone, so the expected kind needs the second one as well.
TEST(DigestField, LinesOfOneFieldAreJoined) {
  Request req;
  req.headers.Add("content-digest", "sha-512=:AAAA:");
  req.headers.Add("Content-Digest", std::string("sha-256=:") + kAbcB64 + ":");
  EXPECT_EQ(RequestDigest(req, "Content-Digest").kind, DigestField::kSha256);
  EXPECT_EQ(RequestDigest(req, "Repr-Digest").kind, DigestField::kNone);
}

TEST(Sha256, PiecewiseHexAndBase64) {
  util::Sha256 h;
  h.Update("a", 1);
  h.Update("bc", 2);
  const util::Sha256Digest d = h.Final();
  EXPECT_EQ(util::HexDigest(d), kAbcHex);
  EXPECT_EQ(util::Base64Digest(d), kAbcB64);
  auto upper = util::ParseHexDigest("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, d);
  // Dropping one digit leaves 63; the next check has the full 64 with a non-hex letter at the end.
  EXPECT_FALSE(util::ParseHexDigest(std::string(kAbcHex).substr(1)));
  EXPECT_FALSE(util::ParseHexDigest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace kestrum::http
