#pragma once
// The engine: a route table with groups, middleware that every request
// passes (matched or not), 404 for unknown paths and methods, and
// trailing-slash redirects answered before any middleware.
//
// Built once at start-up; afterwards only const methods are called, from
// many threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace kestrum::http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;
// A check that needs only the request's head (the request guard). Gates
// run on the io thread before the body is read, so they must be quick and
// never wait. A gate returns true to let the request through, having put
// what it learnt into the context (Context::Set); otherwise it has written
// its refusal into the response, which is answered at once, without
// reading the body.
using Gate = std::function<bool(Context&)>;
// For routes that take their body as it arrives: runs on the pool after the
// gates, with the head alone, and returns the sink for the body, or null
// having written its refusal into the response (answered without reading
// the body).
using SinkOpener = std::function<std::unique_ptr<BodySink>(Context&)>;

// A registered route as clients see it. id numbers the routes from 0 in the
// order of registration.
struct RouteInfo {
  std::string method;
  std::string pattern;  // as registered, e.g. "/api/v1/media/:id"
  size_t id = 0;
};

// One request's passage through its chain. Lives on the worker thread that
// runs the chain; not shared.
class Context {
 public:
  Context(Request& req, Response& res) : request(req), response(res) {}

  Request& request;
  Response& response;

  // Runs the rest of the chain; middleware calls it to wrap what follows.
  void Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort();
  bool IsAborted() const;

  std::string Param(std::string_view name) const;
  // Values kept in the request (Request::context), so that what the gates
  // set before the body is there for the chain after it.
  void Set(std::string key, std::string value);
  std::string Get(std::string_view key) const;

  // The route that matched, or nullptr when none did (the 404 chain).
  const RouteInfo* Route() const { return route_; }

  // Writes a plain-text answer.
  void String(int status, std::string text) {
    response.SetBody(status, "text/plain; charset=utf-8", std::move(text));
  }

 private:
  friend class Engine;
  const HandlersChain* handlers_ = nullptr;
  const RouteInfo* route_ = nullptr;
  size_t index_ = SIZE_MAX;  // SIZE_MAX + 1 wraps to 0 at the first Next()
  std::vector<std::pair<std::string, std::string>> params_;
};

// Where a route's chain runs. Inline chains run on the io thread that read
// the request, so they must never wait long: no bcrypt, no writes to the
// database or the disk, no child processes, nothing that scans. Pool chains
// run on the bounded worker pool.
enum class Exec { kInline, kPool };

// What the router found for a method and path.
struct RouteMatch {
  enum Kind { kRoute, kRedirect, kNotFound } kind = kNotFound;
  std::string redirect_to;  // kRedirect: the path to send the client to
  int64_t body_limit = 0;   // kRoute: the largest body the route accepts
  bool oversize_to_handler = false;
  const SinkOpener* open_body = nullptr;  // the route takes its body as it arrives
  bool gated = false;                     // the route has gates
  Exec exec = Exec::kInline;  // redirects and 404s answer inline
  const HandlersChain* chain = nullptr;
  const RouteInfo* route = nullptr;  // kRoute: the route that matched
  std::vector<std::pair<std::string, std::string>> params;
};

struct RouteOptions {
  // Negative means the engine's default cap.
  int64_t body_limit = -1;
  // When a body is over the limit, run the chain anyway with
  // Request::body_too_large set, so the handler gives its own answer.
  bool oversize_to_handler = false;
  // The body is taken as it arrives by the sink this returns (see
  // SinkOpener); the chain then runs with Request::body_sink. The opener
  // and the chain run on the pool, whatever exec says.
  SinkOpener open_body{};
  // Head-only checks before the body, in order (see Gate).
  std::vector<Gate> gates{};
  Exec exec = Exec::kPool;
};

class Engine;

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string prefix, HandlersChain middleware, std::vector<Gate> gates)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)), gates_(std::move(gates)) {}

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts = {});
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(std::string_view path, HandlerFunc h, RouteOptions opts = {}) { Handle("PUT", path, {std::move(h)}, opts); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  // The same with the route's class, for route tables that mark each line.
  void GET(std::string_view path, Exec x, HandlerFunc h) { Handle("GET", path, {std::move(h)}, with(x)); }
  void POST(std::string_view path, Exec x, HandlerFunc h, RouteOptions o = {}) { Handle("POST", path, {std::move(h)}, with(x, o)); }
  void PUT(std::string_view path, Exec x, HandlerFunc h, RouteOptions o = {}) { Handle("PUT", path, {std::move(h)}, with(x, o)); }
  void DELETE(std::string_view path, Exec x, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}, with(x)); }

  static RouteOptions with(Exec x, RouteOptions o = {}) {
    o.exec = x;
    return o;
  }

 private:
  Engine* engine_;
  std::string prefix_;
  HandlersChain middleware_;
  std::vector<Gate> gates_;  // before each route's own
};

class Engine {
 public:
  // default_body_limit caps the body of every route without its own limit.
  explicit Engine(int64_t default_body_limit = 64ll << 20);

  // Middleware for every request, matched or not, in the order added. Add
  // it before the routes: a route takes the middleware present when it is
  // registered.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string prefix, HandlersChain middleware = {}, std::vector<Gate> gates = {}) {
    return RouterGroup(this, std::move(prefix), std::move(middleware), std::move(gates));
  }
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts = {});
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void GET(std::string_view path, Exec x, HandlerFunc h) { Handle("GET", path, {std::move(h)}, RouterGroup::with(x)); }
  void POST(std::string_view path, Exec x, HandlerFunc h) { Handle("POST", path, {std::move(h)}, RouterGroup::with(x)); }

  // Finds the route for method and decoded path. Redirects are decided here,
  // before any middleware runs.
  RouteMatch Match(std::string_view method, std::string_view path) const;

  // Runs the match's gates, before the body is read; true when they let the
  // request through (or it has none). Otherwise the refusal has been
  // answered through the global middleware (logged, counted, with CORS
  // headers) into res, and the body is not to be read.
  bool Admit(const RouteMatch& match, Request& req, Response& res) const;

  // Runs the route's body opener (match.open_body) for an admitted
  // request: the sink, or null when it refused, answered as Admit does.
  std::unique_ptr<BodySink> OpenBody(const RouteMatch& match, Request& req, Response& res) const;

  // Runs the global middleware and then the match's chain (or the 404
  // answer) for one request; the gates first unless Admit has run them.
  void Serve(const RouteMatch& match, Request& req, Response& res) const;

  int64_t default_body_limit() const { return default_body_limit_; }

  // Every registered route, in the order of registration (index == id).
  std::vector<RouteInfo> Routes() const;

 private:
  struct Route : RouteInfo {
    std::vector<std::string> segments;
    HandlersChain chain;  // global middleware, group middleware, handler
    RouteOptions opts;
  };
  const Route* find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  // A context for the match.
  void prepare(Context& c, const RouteMatch& match) const;
  // Answers the refusal written before the chain ran, through the global
  // middleware.
  void answerEarly(const RouteMatch& match, Request& req, Response& res, Response refusal) const;

  int64_t default_body_limit_;
  HandlersChain global_;
  std::vector<std::unique_ptr<Route>> routes_;
  HandlersChain not_found_;  // global middleware + the 404 answer
};

}  // namespace kestrum::http
