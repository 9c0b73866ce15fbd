#pragma once
// Reading a request head off the wire: Beast's parser under the server's
// limits, fed whatever bytes have arrived, and the finished head turned into
// a Request. The server calls these as bytes come in; the fuzz target calls
// the same functions on its input.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.h"

namespace kestrum::http {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct HeadLimits {
  size_t head = 16 * 1024;         // the whole head, request line included; 431 beyond
  size_t request_line = 8 * 1024;  // the request line alone, without its CRLF; 414 beyond
};

// Sets the parser's head limit and lifts its body limit (each route's limit
// is applied once the route is known). Call once per parser, before FeedHead.
void PrepareHeadParser(HeadParser& parser, const HeadLimits& limits);

enum class HeadState {
  kNeedMore,     // the head is not complete yet
  kDone,         // the head is complete; the body (if any) starts after `used`
  kBad,          // malformed: 400
  kLineTooLong,  // the request line is over its limit: 414
  kTooLarge,     // the head is over its limit: 431
};

struct HeadStep {
  HeadState state = HeadState::kNeedMore;
  size_t used = 0;  // bytes of `pending` the parser consumed; drop them
};

// Offers every byte received and not yet consumed. A request line over its
// limit is refused as soon as enough of it has arrived to tell, without
// waiting for the rest of the head.
HeadStep FeedHead(HeadParser& parser, std::string_view pending, const HeadLimits& limits);

// Fills req from a complete head. False when the path is not an absolute
// path or holds a malformed escape (400).
bool ToRequest(const HeadParser& parser, const std::string& remote, Request& req);

}  // namespace kestrum::http
