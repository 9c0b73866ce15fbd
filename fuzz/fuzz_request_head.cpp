// Request heads as they come off the wire, through the server's own head
// reader (FeedHead under the server's limits, then ToRequest), the router
// with the service's route patterns, the query decoding and the form
// decoding of whatever follows the head. The bytes arrive in pieces whose
// sizes come from the input; the outcome must not depend on the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/file_response.h"
#include "http/head.h"
#include "http/router.h"

using namespace kestrum::http;

namespace {

// The route patterns of the service (src/api/router.cpp); the handlers
// never run here, only the matching.
const Engine& engine() {
  static const Engine e = [] {
    Engine e(64 << 10);
    auto h = [](Context&) {};
    e.POST("/api/v1/auth/login", h);
    e.POST("/api/v1/auth/refresh", h);
    auto v1 = e.Group("/api/v1");
    v1.POST("/devices", h);
    v1.GET("/devices", h);
    v1.DELETE("/devices/:id", h);
    v1.POST("/sync/check", h);
    v1.POST("/media", h);
    v1.GET("/media", h);
    v1.GET("/media/meta", h);
    v1.GET("/media/:id", h);
    v1.PUT("/media/:id/like", h);
    v1.PUT("/media/:id/trash", h);
    v1.DELETE("/media/:id", h);
    v1.DELETE("/trash", h);
    v1.POST("/upload/init", h);
    v1.PUT("/upload/:upload_id/chunk/:chunk_index", h);
    v1.POST("/upload/:upload_id/finalize", h);
    v1.GET("/upload/:upload_id/chunks", h);
    e.Handle("GET", "/files/*path", {h});
    e.GET("/health", h);
    return e;
  }();
  return e;
}

struct Outcome {
  HeadState state = HeadState::kNeedMore;
  size_t consumed = 0;
  bool ok = false;
  Request req;
};

// What the server's readHead does with bytes arriving in pieces.
Outcome readHead(std::string_view in, size_t piece) {
  HeadParser parser;
  PrepareHeadParser(parser, HeadLimits{});
  Outcome out;
  std::string pending;
  size_t fed = 0;
  while (fed < in.size()) {
    const size_t n = std::min(piece, in.size() - fed);
    pending.append(in.substr(fed, n));
    fed += n;
    const HeadStep step = FeedHead(parser, pending, HeadLimits{});
    if (step.used > pending.size()) std::abort();
    pending.erase(0, step.used);
    out.consumed += step.used;
    out.state = step.state;
    if (step.state != HeadState::kNeedMore) break;
  }
  if (out.state == HeadState::kDone) out.ok = ToRequest(parser, "192.0.2.1:1234", out.req);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = readHead(in, in.size() + 1);
  const Outcome split = readHead(in, piece);
  // A complete, valid head reads the same however it arrives. Faults may
  // be seen at different moments (Beast checks field lines as they come
  // when it can), so only the finished heads are compared.
  if ((whole.state == HeadState::kDone) != (split.state == HeadState::kDone)) std::abort();
  if (whole.state == HeadState::kDone &&
      (whole.consumed != split.consumed || whole.ok != split.ok || whole.req.target != split.req.target ||
       whole.req.method != split.req.method || whole.req.headers.fields() != split.req.headers.fields()))
    std::abort();
  if (whole.state != HeadState::kDone || !whole.ok) return 0;

  Request& req = const_cast<Request&>(whole.req);
  const RouteMatch match = engine().Match(req.method, req.path);
  if (match.kind == RouteMatch::kRoute) {
    if (!match.route) std::abort();
    for (const auto& [name, value] : match.params)
      if (name.empty()) std::abort();
  }
  (void)req.Query("token");
  (void)ParseQuery(req.raw_query);
  (void)req.TargetForLog();
  (void)ContainsDotDot(req.path);

  req.body = std::string(in.substr(whole.consumed));
  (void)ParseForm(req);
  return 0;
}
