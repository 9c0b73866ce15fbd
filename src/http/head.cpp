/*
 * Feeds received bytes to Beast's parser step by step and copies a finished head into a Request.
 * PrepareHeadParser sets the limits, FeedHead is called with whatever is still unconsumed until it
 * reports something other than kNeedMore, and ToRequest then reads the parser.
 */
#include "http/head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrum::http {

namespace bhttp = boost::beast::http;

void PrepareHeadParser(HeadParser& parser, const HeadLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.head));
  parser.body_limit(boost::none);
}

HeadStep FeedHead(HeadParser& parser, std::string_view pending, const HeadLimits& limits) {
  if (pending.empty()) return {};
  // The parser consumes the request line once it is whole (and the fields
  // only once all of them are there): until then pending starts with it.
  if (parser.get().method_string().empty()) {
    // The window has room for a line of exactly the limit plus its CRLF. With a limit of 8192,
    // 8193 pending bytes may still end in the CR, but 8194 without a CRLF are too long.
    const size_t eol = pending.substr(0, limits.request_line + 2).find("\r\n");
    if (eol == std::string_view::npos ? pending.size() > limits.request_line + 1 : eol > limits.request_line)
      return {HeadState::kLineTooLong, 0};
  }
  boost::system::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
  if (ec == bhttp::error::need_more) return {HeadState::kNeedMore, used};
  if (ec == bhttp::error::header_limit) return {HeadState::kTooLarge, used};
  if (ec) return {HeadState::kBad, used};
  return {parser.is_header_done() ? HeadState::kDone : HeadState::kNeedMore, used};
}

bool ToRequest(const HeadParser& parser, const std::string& remote, Request& req) {
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.remote_addr = remote;
  // t views req.target, which must stay unchanged while the path and query are cut from it.
  std::string_view t = req.target;
  const size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  auto decoded = PercentDecode(req.raw_path, false, true);
  if (decoded) req.path = std::move(*decoded);
  return !req.raw_path.empty() && req.raw_path[0] == '/' && decoded;
}

}  // namespace kestrum::http
