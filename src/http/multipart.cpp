/*
 * Splits a multipart/form-data body into its named parts. Feed appends a chunk to buf_ and calls
 * step until no further transition is possible; step goes from the preamble to a delimiter line, a
 * header block and a body, then round again until a delimiter followed by two dashes closes the
 * body. startPart decides from the headers whether the coming body is stored or passed over.
 * Errors met on the way go through fail, which discards what was gathered, and Finish hands over
 * the parts only once the close delimiter has been seen. ParseMultipart runs the whole sequence
 * for a body held in one piece.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "http/request.h"

namespace kestrum::http {
namespace {

constexpr std::string_view kCRLF = "\r\n";

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Position of needle in hay, or npos. memmem is linear in glibc.
size_t find(std::string_view hay, std::string_view needle) {
  // An empty needle counts as not found here, where memmem would report a match at the start.
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Parses the "; name=value; name="quoted \" value"" tail of a header value
// (the part after its first ';'). Names come back lower-cased. A duplicate
// name, an unterminated quote or a missing '=' is an error.
std::optional<Params> parseParams(std::string_view s) {
  Params out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isSpace(s[i])) ++i;
  };
  // Each round reads one name=value and the ';' after it. Blanks may surround '=' and ';', and an
  // empty tail or a trailing ';' is accepted, but two ';' in a row give an empty name and fail.
  while (true) {
    skipSpace();
    if (i == s.size()) return out;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && !isSpace(s[i])) ++i;
    std::string name = lower(s.substr(start, i - start));
    skipSpace();
    if (name.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, whatever it is: the quoted text q\"x
        // yields q"x, and the inner quote does not end the value.
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          c = s[i++];
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      start = i;
      while (i < s.size() && s[i] != ';' && !isSpace(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
      if (value.empty()) return std::nullopt;
    }
    // With boundary=a; boundary=b there is no telling which one delimits the body, so neither is
    // picked.
    for (const auto& p : out)
      if (p.first == name) return std::nullopt;
    out.emplace_back(std::move(name), std::move(value));
    skipSpace();
    if (i == s.size()) return out;
    // An unquoted value stops at a blank, so name=a b fails here: the character after the blank is
    // b, not ';'.
    if (s[i] != ';') return std::nullopt;
    ++i;
  }
}

const std::string* param(const Params& params, std::string_view name) {
  for (const auto& p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view media = trim(content_type.substr(0, semi));
  if (!EqualsIgnoreCase(media, "multipart/form-data")) return {{}, Error("multipart: not multipart/form-data")};
  if (semi == std::string_view::npos) return {{}, Error("multipart: no boundary")};
  // The whole tail has to parse, so a malformed parameter next to a good boundary is an error too.
  auto params = parseParams(content_type.substr(semi + 1));
  if (!params) return {{}, Error("multipart: malformed content type parameters")};
  const std::string* boundary = param(*params, "boundary");
  if (!boundary) return {{}, Error("multipart: no boundary")};
  if (boundary->empty() || boundary->size() > 70) return {{}, Error("multipart: boundary length not 1 to 70")};
  for (unsigned char c : *boundary)
    if (c < 0x20 || c == 0x7f) return {{}, Error("multipart: control character in boundary")};
  return {*boundary, {}};
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {
  // The first delimiter may open the body without a CRLF before it: seeing
  // the body as if a CRLF came first makes that case the ordinary one.
  buf_ = std::string(kCRLF);
}

// Emptying buf_ invalidates the views that step and startPart hold into it, so a caller must
// return right after this.
Error MultipartParser::fail(std::string text) {
  state_ = State::kFailed;
  error_ = Error(std::move(text));
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  parts_.clear();
  current_ = {};
  return error_;
}

Error MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::kFailed) return error_;
  // The close delimiter has been seen, so later chunks are epilogue and are not even buffered.
  if (state_ == State::kEpilogue) return {};
  // Drop what is consumed once per chunk, so a body fed whole is not
  // shifted once per part.
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.append(chunk);
  bool progressed = true;
  // One chunk may hold many parts, so step runs until it reports no transition. A step that has to
  // wait for more bytes leaves progressed false, even when it has consumed some body data.
  while (progressed) {
    progressed = false;
    if (Error err = step(&progressed)) return err;
  }
  return {};
}

// Makes one transition if the buffered bytes allow it.
Error MultipartParser::step(bool* progressed) {
  std::string_view avail = std::string_view(buf_).substr(pos_);
  const size_t keep = delimiter_.size() - 1;  // a delimiter may straddle chunks
  switch (state_) {
    case State::kPreamble:
    case State::kBody: {
      size_t at = find(avail, delimiter_);
      // Without a match, all but the last keep bytes are certain not to start a delimiter. For
      // boundary XyZ the delimiter has 7 bytes and keep is 6: of 10 buffered bytes 4 are taken,
      // and the other 6 are searched again with the next chunk.
      size_t take = at != std::string_view::npos ? at : (avail.size() > keep ? avail.size() - keep : 0);
      if (state_ == State::kBody && keep_current_) current_.data.append(avail.substr(0, take));
      pos_ += take;
      if (at == std::string_view::npos) return {};
      pos_ += delimiter_.size();
      // The CRLF before the dashes is part of the delimiter, so the stored data ends before it.
      if (state_ == State::kBody && keep_current_) parts_.push_back(std::move(current_));
      current_ = {};
      padding_ = 0;
      state_ = State::kAfterDelimiter;
      *progressed = true;
      return {};
    }
    case State::kAfterDelimiter: {
      // Transport padding (blanks) may follow a delimiter; consumed as it
      // arrives so that a long run of it is never rescanned.
      size_t blanks = 0;
      while (blanks < avail.size() && isSpace(avail[blanks])) ++blanks;
      if (blanks > 0) {
        padding_ += blanks;
        pos_ += blanks;
        // The count runs across chunks, and the header limit serves for padding as well: with a
        // limit of 100, the 101st blank fails.
        if (padding_ > limits_.max_header_bytes) return fail("multipart: delimiter line too long");
        *progressed = true;
        return {};
      }
      // Both valid continuations, CRLF and the two dashes, take two bytes, so a single one is left
      // for the next chunk.
      if (avail.size() < 2) return {};
      // Dashes close the body only directly after the boundary; after padding they fall through to
      // the malformed case.
      if (padding_ == 0 && avail.substr(0, 2) == "--") {
        state_ = State::kEpilogue;
        pos_ = buf_.size();
        *progressed = true;
        return {};
      }
      // The search matches the boundary as a prefix, so a line such as --XyZjunk gets here and
      // fails the whole body instead of counting as data.
      if (avail.substr(0, 2) != kCRLF) return fail("multipart: malformed delimiter line");
      if (++parts_seen_ > limits_.max_parts) return fail("multipart: too many parts");
      pos_ += 2;
      header_scan_ = 0;
      state_ = State::kHeaders;
      *progressed = true;
      return {};
    }
    case State::kHeaders: {
      if (avail.size() < 2) return {};
      size_t end;
      size_t skip;
      // A blank line right after the delimiter line has only one CRLF left to find. The search
      // below wants two in a row and would take the part's data for headers.
      if (avail.substr(0, 2) == kCRLF) {
        end = 0;  // no headers at all
        skip = 2;
      } else {
        // Resume where the last search stopped, less a partial "\r\n\r\n".
        size_t from = header_scan_ > 3 ? header_scan_ - 3 : 0;
        size_t at = find(avail.substr(from), "\r\n\r\n");
        if (at == std::string_view::npos) {
          // The offset is relative to pos_, which stands still while the headers are incomplete,
          // so it stays right when Feed erases the consumed front of buf_.
          header_scan_ = avail.size();
          if (avail.size() > limits_.max_header_bytes) return fail("multipart: part header too large");
          return {};
        }
        // For "A: b" followed by two CRLFs the match is at 4: end is 6, so startPart sees the line
        // with its CRLF, and skip is 8, the first byte of the data.
        end = from + at + 2;  // keep the last header line's CRLF
        skip = from + at + 4;
      }
      if (end > limits_.max_header_bytes) return fail("multipart: part header too large");
      if (Error err = startPart(avail.substr(0, end))) return err;
      pos_ += skip;
      state_ = State::kBody;
      *progressed = true;
      return {};
    }
    case State::kEpilogue:
      pos_ = buf_.size();
      return {};
    case State::kFailed:
      return error_;
  }
  return {};
}

// Reads one part's header block: lines ending in CRLF, "Name: value", with
// obsolete folding (a line starting with blank continues the previous one).
Error MultipartParser::startPart(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    size_t eol = block.find(kCRLF);
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);  // every line of the block ends in CRLF
    // Only CRLF splits lines, so without this check "name=a", a bare LF and "X: y" would pass as a
    // single header line.
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail("multipart: bare CR or LF in part header");
    if (!line.empty() && isSpace(line.front())) {
      if (headers.empty()) return fail("multipart: malformed part header");
      headers.back().second += " ";
      // A line "form-data;" continued by an indented name="a" becomes form-data; name="a", with
      // one blank at the joint.
      headers.back().second += trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty())
      return fail("multipart: malformed part header");
    headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // Names were lower-cased above, so callers pass lower case. Of repeated headers the first one
  // counts.
  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& h : headers)
      if (h.first == name) return &h.second;
    return nullptr;
  };

  current_ = {};
  // The part is skipped unless every check below passes: step still searches its body for the next
  // delimiter but stores none of it.
  keep_current_ = false;
  if (const std::string* ct = header("content-type")) current_.content_type = *ct;
  const std::string* disposition = header("content-disposition");
  if (!disposition) return {};  // not a form field: skipped
  std::string_view d = *disposition;
  size_t semi = d.find(';');
  std::optional<Params> params = Params{};
  // Parameters are parsed before the disposition type is looked at, so a malformed attachment
  // fails the body while a well-formed one is only skipped.
  if (semi != std::string_view::npos) params = parseParams(d.substr(semi + 1));
  if (!params) return fail("multipart: malformed Content-Disposition");
  if (!EqualsIgnoreCase(trim(d.substr(0, semi)), "form-data")) return {};
  const std::string* name = param(*params, "name");
  if (!name || name->empty()) return {};
  current_.name = *name;
  if (const std::string* filename = param(*params, "filename")) {
    current_.is_file = true;
    current_.filename = *filename;
  }
  keep_current_ = true;
  return {};
}

Result<std::vector<MultipartPart>> MultipartParser::Finish() {
  if (state_ == State::kFailed) return {{}, error_};
  // The two closing dashes are enough, so a body ending in --XyZ-- without a last CRLF is
  // complete. The message is chosen from state_ before fail overwrites it.
  if (state_ != State::kEpilogue) {
    (void)fail(state_ == State::kPreamble ? "multipart: no delimiter in body" : "multipart: body ends inside a part");
    return {{}, error_};
  }
  return {std::move(parts_), {}};
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body,
                                                  MultipartLimits limits) {
  Result<std::string> boundary = MultipartBoundary(content_type);
  if (!boundary.ok()) return {{}, boundary.error};
  MultipartParser parser(std::move(boundary.value), limits);
  if (Error err = parser.Feed(body)) return {{}, err};
  return parser.Finish();
}

}  // namespace kestrum::http
