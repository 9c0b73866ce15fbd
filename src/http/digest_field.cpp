/*
 * Reads the sha-256 digest out of an integrity field's text. RequestDigest joins the request's
 * lines of one name and hands them to ParseDigestField, which runs sfParser over the text and then
 * decodes the base64 value it found. The parser walks the whole dictionary with one index that
 * moves only forward, so a syntax error behind a good sha-256 member still makes the field
 * malformed. Members of other algorithms must be well formed too, but their values are dropped.
 */
#include "http/digest_field.h"

#include <optional>
#include <string>

namespace kestrum::http {
namespace {

// A cursor over a structured-field dictionary. Each parse step answers
// false on the first byte that does not fit the grammar.
class sfParser {
 public:
  // Keeps a view, not a copy: the text must outlive the parser.
  explicit sfParser(std::string_view s) : s_(s) {}

  // The dictionary: calls member(key, is_byte_sequence, bytes) for every
  // member; a later member of the same key overrides an earlier one.
  bool dictionary(std::optional<std::string>& sha256_value, bool& sha256_not_bytes) {
    skipSP();
    if (atEnd()) return true;  // an empty field is an empty dictionary
    for (;;) {
      std::string key;
      if (!parseKey(key)) return false;
      bool is_bytes = false;
      std::string bytes;
      if (peek('=')) {
        ++i_;
        if (peek('(')) {
          if (!innerList()) return false;
        } else {
          if (!bareItem(&is_bytes, &bytes)) return false;
          if (!params()) return false;
        }
      } else {
        if (!params()) return false;  // a bare key is boolean true
      }
      // Sets both outputs each time, so the last member decides: "sha-256=:AAAA:, sha-256=1" ends
      // as not bytes. A bare key or an inner list also leaves is_bytes false.
      if (key == "sha-256") {
        sha256_not_bytes = !is_bytes;
        sha256_value = is_bytes ? std::optional<std::string>(bytes) : std::nullopt;
      }
      skipOWS();
      if (atEnd()) return true;
      if (!peek(',')) return false;
      ++i_;
      skipOWS();
      if (atEnd()) return false;  // trailing comma
    }
  }

  bool atEnd() const { return i_ >= s_.size(); }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skipSP() {
    while (peek(' ')) ++i_;
  }
  void skipOWS() {
    while (peek(' ') || peek('\t')) ++i_;
  }
  static bool lcalpha(char c) { return c >= 'a' && c <= 'z'; }
  static bool alpha(char c) { return lcalpha(c) || (c >= 'A' && c <= 'Z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A digit, '_', '-' or '.' may follow but not lead. Upper case doesn't fit, so "SHA-256=..."
  // fails the whole dictionary and is not skipped as unknown.
  bool parseKey(std::string& key) {
    if (atEnd() || !(lcalpha(s_[i_]) || s_[i_] == '*')) return false;
    while (!atEnd()) {
      const char c = s_[i_];
      if (!(lcalpha(c) || digit(c) || c == '_' || c == '-' || c == '.' || c == '*')) break;
      key += c;
      ++i_;
    }
    return true;
  }

  // Parameters are checked and dropped. No match is fine: without a ';' the loop doesn't run and
  // the answer is true.
  bool params() {
    while (peek(';')) {
      ++i_;
      skipSP();
      std::string key;
      if (!parseKey(key)) return false;
      if (peek('=')) {
        ++i_;
        if (!bareItem(nullptr, nullptr)) return false;
      }
    }
    return true;
  }

  // Expects the index on the '('; the caller has peeked at it.
  bool innerList() {
    ++i_;  // '('
    for (;;) {
      skipSP();
      if (peek(')')) {
        ++i_;
        return params();
      }
      if (!bareItem(nullptr, nullptr) || !params()) return false;
      // Items need a space between them: "(1 2)" passes, while in "(1?0)" the '?' right after the
      // 1 fails.
      if (!peek(' ') && !peek(')')) return false;
    }
  }

  // Picks the item type by its first byte. Null pointers mean the caller doesn't want the value;
  // only a byte sequence writes to them.
  bool bareItem(bool* is_bytes, std::string* bytes) {
    if (atEnd()) return false;
    const char c = s_[i_];
    if (c == '-' || digit(c)) return number();
    if (c == '"') return string();
    if (c == ':') {
      ++i_;
      const size_t start = i_;
      while (!atEnd() && s_[i_] != ':') {
        const char b = s_[i_];
        // Checks the alphabet only, so '=' passes at any place; the decoder that ParseDigestField
        // calls judges the content later.
        if (!(alpha(b) || digit(b) || b == '+' || b == '/' || b == '=')) return false;
        ++i_;
      }
      if (atEnd()) return false;
      if (is_bytes) *is_bytes = true;
      if (bytes) *bytes = std::string(s_.substr(start, i_ - start));
      ++i_;
      return true;
    }
    if (c == '?') {
      ++i_;
      if (peek('0') || peek('1')) {
        ++i_;
        return true;
      }
      return false;
    }
    if (alpha(c) || c == '*') {
      ++i_;
      while (!atEnd()) {
        const char t = s_[i_];
        const bool tchar = alpha(t) || digit(t) || std::string_view("!#$%&'*+-.^_`|~:/").find(t) != std::string_view::npos;
        if (!tchar) break;
        ++i_;
      }
      return true;
    }
    return false;
  }

  // Allows 15 digits for an integer, or 12 before the dot and 3 after it. The count restarts at
  // the dot, so "1." ends with 0 digits and fails, as does a lone "-". In "1.2.3" the second dot
  // ends the number, and the caller then fails on the rest.
  bool number() {
    if (peek('-')) ++i_;
    size_t digits = 0;
    bool dot = false;
    while (!atEnd()) {
      const char c = s_[i_];
      if (digit(c)) {
        ++digits;
      } else if (c == '.' && !dot && digits > 0 && digits <= 12) {
        dot = true;
        digits = 0;
      } else {
        break;
      }
      ++i_;
      if (!dot && digits > 15) return false;
      if (dot && digits > 3) return false;
    }
    return digits > 0;
  }

  // A backslash may stand only before a quote or another backslash. Text that ends without a
  // closing quote falls out of the loop and fails.
  bool string() {
    ++i_;  // '"'
    while (!atEnd()) {
      const char c = s_[i_++];
      if (c == '\\') {
        if (atEnd() || (s_[i_] != '"' && s_[i_] != '\\')) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Trailing blanks go first because the parser skips only spaces at the start: a value of one tab
// becomes empty and gives kNone, not kMalformed.
DigestField ParseDigestField(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  DigestField out;
  std::optional<std::string> sha;
  bool not_bytes = false;
  sfParser p(value);
  if (!p.dictionary(sha, not_bytes)) {
    out.kind = DigestField::kMalformed;
    return out;
  }
  // Must precede the test of sha, which is empty in this case too and would report kNone.
  if (not_bytes) {
    out.kind = DigestField::kMalformed;
    return out;
  }
  if (!sha) return out;
  auto d = util::ParseBase64Digest(*sha);
  if (!d) {
    out.kind = DigestField::kMalformed;
    return out;
  }
  out.kind = DigestField::kSha256;
  out.digest = *d;
  return out;
}

// Names match without regard to case. Lines are joined in request order, so a sha-256 member on a
// later line overrides one on an earlier line.
DigestField RequestDigest(const Request& req, std::string_view name) {
  std::string joined;
  bool any = false;
  for (const auto& [n, v] : req.headers.fields()) {
    if (!EqualsIgnoreCase(n, name)) continue;
    if (any) joined += ", ";
    joined += v;
    any = true;
  }
  if (!any) return {};
  return ParseDigestField(joined);
}

}  // namespace kestrum::http
