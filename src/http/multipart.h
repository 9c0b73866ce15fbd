#pragma once
// A multipart/form-data reader for request bodies (RFC 7578 over RFC 2046).
// It faces the network, so it is strict and bounded: a body that is not
// well-formed, or that exceeds a limit, is an error as a whole and yields no
// parts at all. It never rescans data it has already searched, so work is
// linear in the body size however the body is split into chunks.
//
// Rules, beyond the RFCs' plain reading:
// - Line ends are CRLF. A body using bare LF is malformed.
// - The body may start directly with "--boundary" (no CRLF before it);
//   anything before the first delimiter (the preamble) and after the close
//   delimiter (the epilogue) is ignored.
// - A part whose headers carry no Content-Disposition "form-data" with a
//   name (a part without headers included) is skipped, not an error.
// - A part with a filename parameter (even an empty one) is a file part;
//   the filename is kept as sent and is untrusted.
// - filename* (RFC 2231/5987 forms) is not decoded; RFC 7578 forbids it.
//
// Not thread-safe: one parser per body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrum::http {

struct MultipartPart {
  std::string name;          // Content-Disposition name
  bool is_file = false;      // a filename parameter was present
  std::string filename;      // as sent; empty unless is_file
  std::string content_type;  // the part's Content-Type, "" when absent
  std::string data;          // the part's bytes
};

struct MultipartLimits {
  size_t max_parts = 1000;           // delimited parts, skipped ones included
  size_t max_header_bytes = 16384;   // header block of one part
};

// The boundary of a "multipart/form-data" content type: the boundary
// parameter (name matched case-insensitively, value quoted or not). Errors
// when the media type is another, or the boundary is missing, longer than 70
// bytes, or holds control characters.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Incremental parser: Feed the body in pieces of any size, then Finish.
// After the first error every call returns that error.
class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});

  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next bytes of the body.
  Error Feed(std::string_view chunk);

  // Ends the body. Gives the parts in body order, or an error when the body
  // was malformed, truncated (no close delimiter) or over a limit. Call
  // once; the parts are moved out.
  Result<std::vector<MultipartPart>> Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };

  Error fail(std::string text);
  Error step(bool* progressed);
  Error startPart(std::string_view header_block);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;        // bytes not consumed yet, from pos_
  size_t pos_ = 0;
  size_t parts_seen_ = 0;
  size_t padding_ = 0;      // blanks after the current delimiter
  size_t header_scan_ = 0;  // bytes of the header block already searched
  bool keep_current_ = false;
  MultipartPart current_;
  std::vector<MultipartPart> parts_;
  Error error_;
};

// One-shot parse of a whole body with the boundary taken from content_type.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body,
                                                  MultipartLimits limits = {});

}  // namespace kestrum::http
