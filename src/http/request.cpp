/*
 * Keeps header fields in a flat list, decodes percent escapes and query strings, and builds the
 * form of a request target that goes to the log. Header lookups scan the list and fold ASCII
 * letters only. Queries are split at their separators before anything is decoded, so an escaped
 * '&' or '=' stays inside its value; the log form walks the same raw query but copies it
 * undecoded, apart from token values.
 */
#include "http/request.h"

#include <unistd.h>

#include "http/response.h"
#include "util/numbers.h"

namespace kestrum::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Set(std::string_view name, std::string value) {
  // Must come before the append, or the new field would be removed too. A replaced field therefore
  // moves to the end of the list.
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.first, name)) return true;
  return false;
}

namespace {

// With strict off, PercentDecode has no path that returns nullopt, so the result is dereferenced
// unchecked.
std::string decodeQueryPart(std::string_view s) { return *PercentDecode(s, true, false); }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && util::HexDigitValue(s[i + 1]) >= 0 && util::HexDigitValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is a single pass: "%2541" becomes "%41",
      // not "A".
      out.push_back(char(util::HexDigitValue(s[i + 1]) * 16 + util::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '%' && strict) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and a part without '=' gets an empty
    // value.
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(decodeQueryPart(key), decodeQueryPart(value));
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::TargetForLog() const {
  if (raw_query.empty()) return target;
  std::string out = raw_path;
  out.push_back('?');
  std::string_view q = raw_query;
  bool first = true;
  while (true) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    // The name is decoded just for this comparison, so an escaped spelling of it is masked too,
    // while the log keeps the spelling as sent.
    if (eq != std::string_view::npos && decodeQueryPart(part.substr(0, eq)) == "token") {
      out.append(part.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(part);
    }
    // Checked after the part is written, so a trailing '&' survives as an empty last part.
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

StreamBody::~StreamBody() {
  if (fd >= 0) ::close(fd);
}

}  // namespace kestrum::http
