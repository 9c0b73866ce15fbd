#pragma once
// The middleware every request passes, in this order: request log,
// recovery, CORS.

#include "http/router.h"
#include "metrics/http_requests.h"

namespace kestrum::http {

// Logs "[LEVEL] status method uri elapsed" after the rest of the chain has
// run. The value of a token query parameter is written as ***.
HandlerFunc RequestLogger();

// Catches a failure escaping the rest of the chain: logs a block with the
// failure and a stack trace, and answers 500 with an empty body.
HandlerFunc Recovery();

// Every origin allowed as "*", never echoed; preflights answered 204.
// Requests without Origin, or from the same origin, pass untouched.
HandlerFunc CORS();

// Counts each request into m by the matched route's pattern (or as
// unmatched), method and final status, with the time the rest of the chain
// took. Lock-free; m must outlive the engine. Goes first, so that it sees
// the status the recovery layer sets.
HandlerFunc CountRequests(metrics::HttpRequests& m);

}  // namespace kestrum::http
