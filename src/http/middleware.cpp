/*
 * Builds the links of the handler chain that sit around a route's handler. Each factory returns a
 * lambda that does its work before or after c.Next(), which runs the rest of the chain. The two
 * links that measure time read the response status only after Next() returns, so they see what the
 * inner links left there. Neither catches exceptions, so the recovery link has to run inside them
 * for a failed request to be logged and counted.
 */
#include "http/middleware.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <typeinfo>

#include "util/log.h"
#include "util/stacktrace.h"

namespace kestrum::http {

namespace {

void appendNumber(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

HandlerFunc RequestLogger() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const int status = c.response.status;
    const char* level = status >= 500 ? "ERROR" : status >= 400 ? "WARN " : "INFO ";
    // "[%s] %d %s %s %.3fms", put together by hand: this runs for every
    // request, and whole microseconds over 1000 print exactly as %.3f would.
    const std::string target = c.request.TargetForLog();
    // One buffer per thread: clear() drops the text, and later requests can reuse the capacity.
    thread_local std::string line;
    line.clear();
    line.append("[").append(level).append("] ");
    appendNumber(line, status);
    line.append(" ").append(c.request.method).append(" ").append(target).append(" ");
    if (us < 0) us = 0;
    appendNumber(line, us / 1000);
    // Zero-padded remainder: 12045 us gives 12 above and '0', '4', '5' here, so 12.045ms. A
    // negative us would give characters below '0', hence the clamp.
    char frac[4] = {'.', char('0' + us / 100 % 10), char('0' + us / 10 % 10), char('0' + us % 10)};
    line.append(frac, sizeof frac).append("ms");
    log::Request(line);
  };
}

HandlerFunc CountRequests(metrics::HttpRequests& m) {
  return [&m](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const RouteInfo* route = c.Route();
    // Unmatched requests share id -1 and take the method from the request, there being no route to
    // supply it.
    if (route) m.Observe(static_cast<long>(route->id), route->method, c.response.status, ns);
    else m.Observe(-1, c.request.method, c.response.status, ns);
  };
}

namespace {

// The trace of the throw site is gone by the time we catch, so the block
// carries the trace of the catching thread: it still names the route's
// handler chain on this worker.
void answerFailure(Context& c, const std::string& what) {
  log::Printf("[Recovery] {} panic recovered:\n{}\n{}", c.request.method + " " + c.request.path, what,
              util::StackTrace(2));
  // Drops what the handler had built so far; other headers, such as the CORS ones, stay.
  c.response.status = 500;
  c.response.body.clear();
  c.response.stream.reset();
  c.response.headers.Remove("Content-Type");
  c.Abort();
}

}  // namespace

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      answerFailure(c, std::string(typeid(e).name()) + ": " + e.what());
    } catch (...) {
      answerFailure(c, "unknown failure");
    }
  };
}

HandlerFunc CORS() {
  return [](Context& c) {
    const std::string origin = c.request.headers.Get("Origin");
    if (origin.empty()) {
      c.Next();
      return;
    }
    const std::string host = c.request.headers.Get("Host");
    if (origin == "http://" + host || origin == "https://" + host) {
      c.Next();
      return;
    }
    // Ends the chain for any cross-origin OPTIONS, so a route's own OPTIONS handler does not see
    // it.
    if (c.request.method == "OPTIONS") {
      c.response.headers.Set("Access-Control-Allow-Origin", "*");
      c.response.headers.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
      c.response.headers.Set("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization");
      c.response.status = 204;
      c.response.body.clear();
      c.Abort();
      return;
    }
    // Set before Next(), so that they are also on the 500 sent when a handler throws.
    c.response.headers.Set("Access-Control-Allow-Origin", "*");
    c.response.headers.Set("Access-Control-Expose-Headers", "Content-Length,Content-Range");
    c.Next();
  };
}

}  // namespace kestrum::http
