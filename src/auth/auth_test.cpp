/*
 * Exercises the token service from the base64url codec up to Auth. signRaw and hs256 build
 * correctly signed tokens around arbitrary header and payload text, so a refusal can be pinned on
 * the content and not on a bad MAC. Most time checks go through ValidateAt with a fixed second,
 * which keeps them independent of the clock; tests of issued tokens use the real one. All calls in
 * a test share one thread and therefore its slots of checked tokens, so the order of calls decides
 * whether a token is verified anew or recalled.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/jwt.h"

namespace kestrum::auth {
namespace {

const std::string kKey = "test-secret";

// b64(header).b64(payload).b64(HMAC) with any header text, so tests can
// build tokens the service would never issue.
std::string signRaw(const std::string& header, const std::string& payload, const std::string& key,
                    const std::string& alg = "HS256") {
  std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  auto mac = jwt::Hmac(alg, key, input);
  EXPECT_TRUE(mac.ok()) << mac.error.message();
  return input + "." + jwt::Base64UrlEncode(mac.value);
}

std::string hs256(const std::string& payload) { return signRaw(R"({"alg":"HS256","typ":"JWT"})", payload, kKey); }

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Part n of a token, counted from 0; the last part runs to the end of the text. For "aa.bb.cc" and
// n = 1, a becomes 3 and b is 5, which gives "bb". The token must hold at least n dots.
std::string segment(const std::string& token, int n) {
  size_t a = 0;
  for (int i = 0; i < n; ++i) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return token.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(Base64Url, KnownAnswersAndStrictDecoding) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  // Each pair is checked in both directions. The last one reaches the two url-safe characters: the
  // bytes fb ff split into the six-bit values 62, 63 and 60, written "-", "_" and "8".
  for (const auto& [plain, text] : good) {
    EXPECT_EQ(jwt::Base64UrlEncode(plain), text);
    auto d = jwt::Base64UrlDecode(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d.value, plain);
  }
  // Padding, the standard alphabet, whitespace, impossible lengths and
  // non-zero trailing bits ("Zh" would otherwise read as "f") are refused.
  for (const char* bad : {"Zg==", "Zm8=", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9", "Z", "Zm9vY", "Zh", "Zm9"}) {
    // "Zm9" fails on its unused bits: "9" is value 61, or 111101, and its low two bits belong to
    // no byte. "Zm8" ends in 60, or 111100, and is accepted above.
    EXPECT_FALSE(jwt::Base64UrlDecode(bad).ok()) << bad;
  }
}

// The example token of RFC 7515 appendix A.1 with its published key.
TEST(Jwt, Rfc7515KnownAnswer) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The HMAC key is the decoded bytes, not this text.
  auto key = jwt::Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key.ok());

  auto v = jwt::Verify(token, key.value);
  ASSERT_TRUE(v.ok()) << v.error.message();
  EXPECT_EQ(v.value.alg, "HS256");
  // The line breaks and spaces inside the JSON must survive, since Verify returns the decoded text
  // without parsing it.
  EXPECT_EQ(v.value.payload, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");

  // The lifetimes given here affect issuing only; the expiry of a presented token comes from its
  // own exp.
  Auth a = Auth::New(key.value, 3600, 3600);
  auto before = a.ValidateAt(token, 1300819379);
  ASSERT_TRUE(before.ok()) << before.error.message();
  EXPECT_EQ(before.value.iss, "joe");
  EXPECT_EQ(before.value.exp, 1300819380);
  // The token has no "uid", which is no error: the field keeps its empty default.
  EXPECT_EQ(before.value.UserID, "");

  // Today the token is past its expiry: the signature passes, the time not.
  EXPECT_EQ(a.Validate(token).error.message(), "token is expired");
  EXPECT_EQ(a.ValidateAt(token, 1300819380).error.message(), "token is expired");
}

TEST(Jwt, HmacFamilyRoundTrips) {
  Auth a = Auth::New(kKey, 3600, 3600);
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    nlohmann::ordered_json header = {{"alg", alg}, {"typ", "JWT"}};
    nlohmann::ordered_json payload = {{"uid", "u1"}, {"uname", "alice"}, {"type", "access"}, {"exp", now() + 60}};
    // Signed through jwt::Sign directly, because Auth issues HS256 only while Validate accepts all
    // three.
    auto token = jwt::Sign(header, payload, kKey);
    ASSERT_TRUE(token.ok()) << token.error.message();
    auto c = a.Validate(token.value);
    ASSERT_TRUE(c.ok()) << alg << ": " << c.error.message();
    EXPECT_EQ(c.value.UserID, "u1");
    EXPECT_EQ(c.value.Username, "alice");
    EXPECT_EQ(c.value.Type, "access");

    // The same token under another key fails.
    EXPECT_EQ(Auth::New("other", 1, 1).Validate(token.value).error.message(), "token signature is invalid");
  }
}

TEST(Jwt, RefusedTokens) {
  const std::string payload = R"({"uid":"u1","uname":"alice","type":"access"})";
  const std::string good = hs256(payload);
  std::string bad_sig = good;
  // The first signature character is changed because all six of its bits belong to the MAC. The
  // last character also holds unused bits, and altering those could give a malformed token instead
  // of a wrong signature.
  bad_sig[good.rfind('.') + 1] = bad_sig[good.rfind('.') + 1] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    std::string error;  // expected text, or its beginning when it ends in ": "
  };
  // Each case breaks one stage, and the expected text shows which one answered. Cutting three
  // characters from the 43 of an HS256 signature leaves 40, which still decodes, to 30 bytes, so
  // the mismatch is reported and not bad base64. Cases built with hs256 carry a valid signature
  // and therefore fail in reading the claims.
  const Case cases[] = {
      {"payload swapped", segment(good, 0) + "." + jwt::Base64UrlEncode(R"({"uid":"root"})") + "." + segment(good, 2),
       "token signature is invalid"},
      {"signature altered", bad_sig, "token signature is invalid"},
      {"signature cut short", good.substr(0, good.size() - 3), "token signature is invalid"},
      {"signature empty", good.substr(0, good.rfind('.') + 1), "token signature is invalid"},
      {"other key", signRaw(R"({"alg":"HS256"})", payload, "other"), "token signature is invalid"},
      {"alg none", jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + jwt::Base64UrlEncode(payload) + ".",
       "unexpected signing method"},
      {"alg RS256", signRaw(R"({"alg":"RS256","typ":"JWT"})", payload, kKey), "unexpected signing method"},
      {"alg lower case", signRaw(R"({"alg":"hs256"})", payload, kKey), "unexpected signing method"},
      {"alg missing", signRaw(R"({"typ":"JWT"})", payload, kKey), "token is malformed: "},
      {"alg not a string", signRaw(R"({"alg":256})", payload, kKey), "token is malformed: "},
      {"header not JSON", signRaw("{alg:HS256}", payload, kKey), "token is malformed: "},
      {"header an array", signRaw(R"(["HS256"])", payload, kKey), "token is malformed: "},
      {"header padded", jwt::Base64UrlEncode(R"({"alg":"HS256"})") + "=." + segment(good, 1) + "." + segment(good, 2),
       "token is malformed: "},
      {"payload base64 broken", segment(good, 0) + ".e30*." + segment(good, 2), "token is malformed: "},
      {"signature base64 broken", good + "=", "token is malformed: "},
      {"two parts", segment(good, 0) + "." + segment(good, 1), "token is malformed: "},
      {"four parts", good + ".x", "token is malformed: "},
      {"empty", "", "token is malformed: "},
      {"dots only", "..", "token is malformed: "},
      {"payload not JSON", hs256("uid=u1"), "invalid token"},
      {"payload an array", hs256("[1,2]"), "invalid token"},
      {"payload a string", hs256(R"("u1")"), "invalid token"},
      {"exp a string", hs256(R"({"uid":"u1","exp":"99999999999"})"), "invalid token"},
      {"nbf a string", hs256(R"({"nbf":"1"})"), "invalid token"},
      {"iat a bool", hs256(R"({"iat":true})"), "invalid token"},
      {"exp beyond int64", hs256(R"({"exp":1e300})"), "invalid token"},
      {"uid a number", hs256(R"({"uid":7})"), "invalid token"},
      {"aud a number", hs256(R"({"aud":7})"), "invalid token"},
      {"aud holding a number", hs256(R"({"aud":["a",7]})"), "invalid token"},
  };
  Auth a = Auth::New(kKey, 3600, 3600);
  for (const Case& c : cases) {
    auto r = a.Validate(c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    // A text ending in ": " is compared as a prefix: for "token is malformed: " only the first 20
    // characters count, and the detail after them is free to change.
    if (c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(r.error.message().substr(0, c.error.size()), c.error) << c.name << ": " << r.error.message();
    } else {
      EXPECT_EQ(r.error.message(), c.error) << c.name;
    }
    // In the case "exp a string" the uid is read as "u1" before exp fails, so this holds only
    // because the claims are reset on failure.
    EXPECT_EQ(r.value.UserID, "") << c.name;
  }
  // The token that the cases were derived from is itself accepted, so the refusals come from the
  // alterations.
  EXPECT_TRUE(a.Validate(good).ok());
}

// Every single-character change of a valid token is refused: no lenient
// decoding lets two texts carry the same signed bytes.
TEST(Jwt, EveryOneCharacterChangeIsRefused) {
  Auth a = Auth::New(kKey, 3600, 3600);
  auto token = a.GenerateAccessToken("u1", "alice");
  ASSERT_TRUE(token.ok());
  for (size_t i = 0; i < token.value.size(); ++i) {
    // In the last position "A", "Q" and "g" leave the two unused bits zero, so they decode and
    // must fail on the MAC; "B" sets one of them and is refused by the decoder.
    for (char c : {'A', 'B', 'Q', 'g', '.', '=', '+'}) {
      // Replacing a character by itself would leave the token valid.
      if (token.value[i] == c) continue;
      std::string t = token.value;
      t[i] = c;
      EXPECT_FALSE(a.Validate(t).ok()) << "position " << i << " -> " << c;
    }
  }
}

TEST(Jwt, TimeChecksHaveNoLeeway) {
  Auth a = Auth::New(kKey, 3600, 3600);
  std::string t = hs256(R"({"uid":"u1","exp":1000,"nbf":900})");
  // Refused for its time, yet the signature passed, so the claims are remembered and the next
  // three calls test the times of the recalled copy.
  EXPECT_EQ(a.ValidateAt(t, 899).error.message(), "token is not valid yet");
  EXPECT_TRUE(a.ValidateAt(t, 900).ok());
  EXPECT_TRUE(a.ValidateAt(t, 999).ok());
  EXPECT_EQ(a.ValidateAt(t, 1000).error.message(), "token is expired");

  // Fractional times count from their whole second.
  std::string f = hs256(R"({"exp":1000.7})");
  EXPECT_TRUE(a.ValidateAt(f, 999).ok());
  EXPECT_EQ(a.ValidateAt(f, 1000).error.message(), "token is expired");

  // No claim is required; iat is never checked.
  EXPECT_TRUE(a.ValidateAt(hs256(R"({"iat":5000})"), 1000).ok());
  EXPECT_TRUE(a.ValidateAt(hs256("{}"), 1000).ok());
}

TEST(Jwt, ReadsRegisteredClaims) {
  Auth a = Auth::New(kKey, 3600, 3600);
  auto c = a.ValidateAt(
      hs256(R"({"uid":"u","uname":"n","type":"refresh","iss":"i","sub":"s","aud":"x","jti":"j","iat":5,"extra":[1]})"),
      10);
  ASSERT_TRUE(c.ok()) << c.error.message();
  EXPECT_EQ(c.value.Type, "refresh");
  // An unset optional never equals a value, so these comparisons also prove that the claim was
  // present.
  EXPECT_EQ(c.value.iss, "i");
  EXPECT_EQ(c.value.sub, "s");
  EXPECT_EQ(c.value.aud, std::vector<std::string>{"x"});
  EXPECT_EQ(c.value.jti, "j");
  EXPECT_EQ(c.value.iat, 5);
  EXPECT_FALSE(c.value.exp.has_value());

  auto many = a.ValidateAt(hs256(R"({"aud":["x","y"]})"), 10);
  ASSERT_TRUE(many.ok());
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(many.value.aud, (std::vector<std::string>{"x", "y"}));
}

TEST(Auth, IssuedTokenForm) {
  Auth a = Auth::New(kKey, 3600, 7776000);
  // The two lifetimes differ, one hour against 90 days, so a generator using the wrong one would
  // fail the exp check below.
  for (auto [type, ttl] : {std::pair<std::string, int64_t>{"access", 3600}, {"refresh", 7776000}}) {
    int64_t before = now();
    auto t = type == "access" ? a.GenerateAccessToken("u-1", "张三") : a.GenerateRefreshToken("u-1", "张三");
    // Issuing reads the real clock, so iat can only be bounded by readings taken on either side of
    // the call.
    int64_t after = now();
    ASSERT_TRUE(t.ok()) << t.error.message();
    EXPECT_EQ(jwt::Base64UrlDecode(segment(t.value, 0)).value, R"({"alg":"HS256","typ":"JWT"})");

    auto payload = jwt::Base64UrlDecode(segment(t.value, 1)).value;
    auto c = a.Validate(t.value);
    ASSERT_TRUE(c.ok()) << c.error.message();
    ASSERT_TRUE(c.value.iat && c.value.exp);
    EXPECT_GE(*c.value.iat, before);
    EXPECT_LE(*c.value.iat, after);
    EXPECT_EQ(*c.value.exp, *c.value.iat + ttl);
    EXPECT_EQ(payload, R"({"uid":"u-1","uname":"张三","type":")" + type + R"(","exp":)" +
                           std::to_string(*c.value.exp) + R"(,"iat":)" + std::to_string(*c.value.iat) + "}");
    EXPECT_EQ(c.value.Type, type);
  }
}

// A token checked once is remembered by this thread, but only for the
// secret that checked it; its times are checked again on every request.
TEST(Auth, ACheckedTokenIsRememberedOnlyUnderItsSecret) {
  std::string t = hs256(R"({"uid":"u1","uname":"alice","type":"access","exp":1000})");
  Auth a = Auth::New(kKey, 3600, 3600);
  // The first round verifies the token and fills the slot; the second is answered from it and must
  // give the same claims.
  for (int i = 0; i < 2; ++i) {
    auto c = a.ValidateAt(t, 500);
    ASSERT_TRUE(c.ok()) << c.error.message();
    EXPECT_EQ(c.value.UserID, "u1");
    EXPECT_EQ(c.value.Username, "alice");
  }
  EXPECT_EQ(a.ValidateAt(t, 1000).error.message(), "token is expired");
  EXPECT_TRUE(Auth(a).ValidateAt(t, 500).ok());  // a copy has the same secret

  // A failed verification returns before anything is stored, so this attempt leaves the slot as it
  // was.
  EXPECT_EQ(Auth::New("another secret", 3600, 3600).ValidateAt(t, 500).error.message(),
            "token signature is invalid");
  // Nor for an Auth built where a remembering one was.
  for (int i = 0; i < 3; ++i) {
    // Equal secrets still get different ids, so this Auth verifies the token itself and takes over
    // the slot. The next Auth then finds an entry for the same text under a foreign id and has to
    // miss it.
    Auth same_key = Auth::New(kKey, 3600, 3600);
    EXPECT_TRUE(same_key.ValidateAt(t, 500).ok());
    Auth other = Auth::New("secret " + std::to_string(i), 3600, 3600);
    EXPECT_EQ(other.ValidateAt(t, 500).error.message(), "token signature is invalid");
  }
  // A token differing in its last character is not taken for it.
  std::string forged = t;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  // Depending on the character, the change breaks either the decoding or the MAC, so only the
  // refusal is asserted and not its text.
  EXPECT_FALSE(a.ValidateAt(forged, 500).ok());
}

TEST(Auth, ZeroLifetimeIsExpiredAtOnce) {
  Auth a = Auth::New(kKey, 0, 0);
  auto t = a.GenerateAccessToken("u1", "alice");
  ASSERT_TRUE(t.ok());
  // With a lifetime of 0, exp equals iat, and the exp second itself is already refused.
  EXPECT_EQ(a.Validate(t.value).error.message(), "token is expired");
}

TEST(Auth, EmptySecretNeitherSignsNorAccepts) {
  Auth empty = Auth::New("", 3600, 3600);
  EXPECT_EQ(empty.GenerateAccessToken("u1", "a").error.message(), kEmptySecretError);
  EXPECT_EQ(empty.GenerateRefreshToken("u1", "a").error.message(), kEmptySecretError);

  // Not even a token whose MAC was made with an empty key elsewhere.
  std::string input = jwt::Base64UrlEncode(R"({"alg":"HS256"})") + "." + jwt::Base64UrlEncode("{}");
  // The secret is tested before the token is looked at, so the message names the secret and not
  // the empty signature.
  EXPECT_EQ(empty.Validate(input + ".").error.message(), kEmptySecretError);
  EXPECT_EQ(empty.Validate(Auth::New(kKey, 60, 60).GenerateAccessToken("u", "a").value).error.message(),
            kEmptySecretError);
  // The jwt functions refuse an empty key on their own, without relying on the check in Auth.
  EXPECT_FALSE(jwt::Verify(input + ".", "").ok());
  EXPECT_FALSE(jwt::Hmac("HS256", "", "x").ok());
  EXPECT_EQ(Auth().GenerateAccessToken("u", "a").error.message(), kEmptySecretError);
}

TEST(Auth, UnencodableOrOutOfRangeInputsFailWithoutThrowing) {
  Auth a = Auth::New(kKey, 3600, 3600);
  // The bytes ff and fe occur in no valid UTF-8 text, so the payload cannot be serialised and the
  // failure comes back through jwt::Sign.
  auto bad_utf8 = a.GenerateAccessToken("u1", "\xff\xfe");
  EXPECT_FALSE(bad_utf8.ok());
  EXPECT_TRUE(bad_utf8.value.empty());
  // Any positive current time plus INT64_MAX overflows, so generate stops before it signs.
  EXPECT_FALSE(a.generate("u1", "a", "access", INT64_MAX).ok());
}

TEST(Auth, AdmitsOnlyTheUsersItWasGiven) {
  Auth a = Auth::New(kKey, 3600, 3600);
  EXPECT_FALSE(a.Admits("u1"));  // none given: nobody
  // Given out of order: the lookups depend on AdmitOnly sorting the ids first.
  a.AdmitOnly({"u3", "u1", "u2"});
  for (const char* id : {"u1", "u2", "u3"}) EXPECT_TRUE(a.Admits(id)) << id;
  // Ids match whole and byte for byte: a prefix, another case or a trailing space is a different
  // user.
  for (const char* id : {"", "u", "u4", "U1", "u1 "}) EXPECT_FALSE(a.Admits(id)) << id;
}

}  // namespace
}  // namespace kestrum::auth
