/*
 * Exercises routing, middleware order, failure recovery and query handling in memory, without a
 * socket. Most router tests build an engine, pass the result of Match to Serve as the server does,
 * and compare the status and body left in the Response. Handlers answer with their own name and
 * captured parameters, so one string shows both which route ran and what it received. Engines are
 * built afresh in each test, which keeps route ids and traces predictable.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/middleware.h"

namespace kestrum::http {
namespace {

// The middleware keeps the trace pointer, so the vector must outlive the returned engine; null
// turns recording off.
Engine makeEngine(std::vector<std::string>* trace = nullptr) {
  Engine e;
  // Added ahead of the routes, since a route copies the global middleware present when it is
  // registered.
  e.Use([trace](Context& c) {
    if (trace) trace->push_back("global");
    c.Next();
  });
  auto named = [](std::string name) {
    return [name](Context& c) {
      std::string p;
      // The fixed name order makes the text predictable, and absent parameters add nothing:
      // "/health" answers just "health:".
      for (const char* k : {"id", "path", "upload_id", "chunk_index"})
        if (!c.Param(k).empty()) p += std::string(k) + "=" + c.Param(k) + ";";
      c.String(200, name + ":" + p);
    };
  };
  e.GET("/health", named("health"));
  auto api = e.Group("/api/v1", {[trace](Context& c) {
                       if (trace) trace->push_back("guard");
                       c.Next();
                     }});
  api.GET("/devices", named("list"));
  api.DELETE("/devices/:id", named("delete-device"));
  api.GET("/media", named("list-media"));
  // This route and the ":id" one below both fit "/api/v1/media/meta", which lets a test check that
  // the literal wins.
  api.GET("/media/meta", named("meta"));
  api.GET("/media/:id", named("get-media"));
  api.PUT("/media/:id/like", named("like"));
  api.PUT("/upload/:upload_id/chunk/:chunk_index", named("chunk"));
  e.Handle("GET", "/files/*path", {named("files")});
  return e;
}

// Serve sends anything that is not a route match down the 404 chain, so a redirect would show up
// here as a 404. Redirect tests call Match directly instead.
std::string serve(const Engine& e, const std::string& method, const std::string& path, int* status = nullptr) {
  Request req;
  req.method = method;
  req.path = path;
  Response res;
  e.Serve(e.Match(method, path), req, res);
  if (status) *status = res.status;
  return res.body;
}

// The deep paths have 21 and 22 segments, more than the 16 a pattern may have, so they exercise
// the branch that merely counts segments. "/api/v1//media" fails because its empty third segment
// equals no literal, and toggling the final slash does not help.
TEST(RouterTest, MatchesLiteralsBeforeParametersAndCapturesTails) {
  Engine e = makeEngine();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "health:"},
      {"GET", "/api/v1/devices", 200, "list:"},
      {"DELETE", "/api/v1/devices/d1", 200, "delete-device:id=d1;"},
      {"GET", "/api/v1/media/meta", 200, "meta:"},
      {"GET", "/api/v1/media/m 1", 200, "get-media:id=m 1;"},
      {"PUT", "/api/v1/media/m1/like", 200, "like:id=m1;"},
      {"PUT", "/api/v1/upload/u1/chunk/007", 200, "chunk:upload_id=u1;chunk_index=007;"},
      {"GET", "/files/thumbnails/d1/2024/05/01/m1.jpg", 200, "files:path=/thumbnails/d1/2024/05/01/m1.jpg;"},
      {"GET", "/files/", 200, "files:path=/;"},
      {"GET", "/api/v1/nothing", 404, "404 page not found"},
      {"PATCH", "/api/v1/devices", 404, "404 page not found"},
      {"POST", "/health", 404, "404 page not found"},
      {"GET", "/api/v1/media/m1/extra", 404, "404 page not found"},
      {"GET", "/api/v1//media", 404, "404 page not found"},
      // Deeper than any pattern: only the catch-all takes it, whole.
      {"GET", "/files/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t", 200, "files:path=/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t;"},
      {"GET", "/api/v1/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(serve(e, c.method, c.path, &status), c.body) << c.method << " " << c.path;
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
  }
}

// Match toggles the final slash and searches again with the same method. "/files" gains a slash
// because a catch-all needs a segment to match; the PATCH case finds no route in either form; "/"
// is too short to be toggled.
TEST(RouterTest, TrailingSlashDifferencesRedirect) {
  Engine e = makeEngine();
  struct Case {
    const char* method;
    const char* path;
    RouteMatch::Kind kind;
    const char* to;
  } cases[] = {
      {"GET", "/api/v1/devices/", RouteMatch::kRedirect, "/api/v1/devices"},
      {"GET", "/health/", RouteMatch::kRedirect, "/health"},
      {"GET", "/files", RouteMatch::kRedirect, "/files/"},
      {"PUT", "/api/v1/media/m1/like/", RouteMatch::kRedirect, "/api/v1/media/m1/like"},
      {"PATCH", "/api/v1/devices/", RouteMatch::kNotFound, ""},
      {"GET", "/", RouteMatch::kNotFound, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = e.Match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    EXPECT_EQ(m.redirect_to, c.to) << c.path;
  }
}

// The guard belongs to the group's routes, not to its prefix, and is copied into their chains
// alone. The trace is cleared between requests, so each expectation covers a single one.
TEST(RouterTest, GlobalMiddlewareRunsForUnmatchedPathsAndGroupsOnlyForTheirRoutes) {
  std::vector<std::string> trace;
  Engine e = makeEngine(&trace);
  serve(e, "GET", "/nowhere");
  EXPECT_EQ(trace, (std::vector<std::string>{"global"}));
  trace.clear();
  serve(e, "GET", "/api/v1/devices");
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "guard"}));
  trace.clear();
  serve(e, "GET", "/health");
  EXPECT_EQ(trace, (std::vector<std::string>{"global"}));
}

// Middleware sees which pattern matched (what the metrics count by), never
// the raw path; unmatched requests have no route.
TEST(RouterTest, MiddlewareSeesTheMatchedPattern) {
  Engine e;
  std::string seen;
  e.Use([&seen](Context& c) {
    c.Next();
    // Read after Next to show that the route is still available once the handler has run. Serve
    // sets it before the chain starts, so reading it earlier would work as well.
    seen = c.Route() ? c.Route()->method + " " + c.Route()->pattern + " #" + std::to_string(c.Route()->id) : "none";
  });
  e.GET("/health", [](Context& c) { c.String(200, "ok"); });
  // Each Group call makes a new group object, but ids come from the engine's one table, so these
  // two routes get 1 and 2 after "/health" with 0.
  e.Group("/api/v1").GET("/media/:id", [](Context& c) { c.String(200, "m"); });
  e.Group("/api/v1").DELETE("/media/:id", [](Context& c) { c.String(200, "d"); });
  struct Case {
    std::string method, path, want;
  } cases[] = {{"GET", "/api/v1/media/abc", "GET /api/v1/media/:id #1"},
               {"DELETE", "/api/v1/media/x", "DELETE /api/v1/media/:id #2"},
               {"GET", "/health", "GET /health #0"},
               {"GET", "/nothing", "none"},
               {"PATCH", "/health", "none"}};
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    e.Serve(e.Match(c.method, c.path), req, res);
    EXPECT_EQ(seen, c.want) << c.method << " " << c.path;
  }
  std::vector<RouteInfo> routes = e.Routes();
  // ASSERT rather than EXPECT, because the next line indexes the third element.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[2].method + " " + routes[2].pattern, "DELETE /api/v1/media/:id");
}

TEST(RouterTest, AbortStopsTheChain) {
  Engine e;
  e.Use([](Context& c) {
    c.String(401, "no");
    // Returning without Next would not be enough, as the loop in Context::Next would go on to the
    // handler.
    c.Abort();
  });
  bool reached = false;
  e.GET("/x", [&](Context&) { reached = true; });
  int status = 0;
  EXPECT_EQ(serve(e, "GET", "/x", &status), "no");
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(reached);
}

// Both routes end in 413, so the body text tells who answered: the engine's refusal for "/small",
// the handler for "/own". The flag is set by hand because Serve acts on the flag alone and
// measures no body.
TEST(RouterTest, OversizedBodiesAre413UnlessTheRouteAnswersItself) {
  Engine e(100);
  e.POST("/small", [](Context& c) { c.String(200, "ran"); });
  // This handler would answer 200 if the flag did not reach it.
  e.Handle("PUT", "/own", {[](Context& c) { c.String(c.request.body_too_large ? 413 : 200, "mine"); }},
           RouteOptions{1000, true});
  EXPECT_EQ(e.Match("POST", "/small").body_limit, 100);
  EXPECT_EQ(e.Match("PUT", "/own").body_limit, 1000);
  for (auto [method, path, body] : {std::tuple{"POST", "/small", "request body too large"}, {"PUT", "/own", "mine"}}) {
    Request req;
    req.method = method;
    req.path = path;
    req.body_too_large = true;
    Response res;
    e.Serve(e.Match(method, path), req, res);
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, body);
  }
}

TEST(RecoveryTest, AFailureEscapingAHandlerBecomesAnEmpty500) {
  Engine e;
  std::string logged_level;
  // Registered before Recovery and so wrapped around it. The status is recorded only if Next
  // returns normally; an exception that got this far would leave the string empty.
  e.Use([&](Context& c) {
    c.Next();
    logged_level = std::to_string(c.response.status);
  });
  e.Use(Recovery());
  e.Use(CORS());
  e.GET("/boom", [](Context& c) {
    // Leaves a half-built answer behind before the throw, so the test can tell that the 500
    // replaces both status and body.
    c.String(200, "partial");
    throw std::runtime_error("boom");
  });
  e.GET("/fine", [](Context& c) { c.String(200, "fine"); });
  Request req;
  req.method = "GET";
  req.path = "/boom";
  req.headers.Add("Origin", "http://other.example");
  Response res;
  // Capturing has to begin before Serve, since the failure is logged while the chain runs.
  testing::internal::CaptureStderr();
  e.Serve(e.Match("GET", "/boom"), req, res);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(logged_level, "500");
  EXPECT_NE(log.find("boom"), std::string::npos);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  // The same engine still serves after the failure; no state of the broken request is left in it.
  EXPECT_EQ(serve(e, "GET", "/fine"), "fine");
}

TEST(RequestTest, QueryValuesAndLogMasking) {
  Request r;
  r.raw_path = "/files/a%20b.jpg";
  // Covers a repeated name, '+' as a blank, an escaped slash and an empty value. The second token,
  // at the very end, checks that masking goes on after the first hit, although Query returns just
  // the first value.
  r.raw_query = "token=abc.def&x=1&x=2&name=a+b%2Fc&empty=&token=zzz";
  r.target = r.raw_path + "?" + r.raw_query;
  EXPECT_EQ(r.Query("token"), "abc.def");
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_EQ(r.Query("name"), "a b/c");
  // A parameter present without a value gives an empty string, which callers can tell from the
  // nullopt of a missing one.
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), std::nullopt);
  EXPECT_EQ(r.TargetForLog(), "/files/a%20b.jpg?token=***&x=1&x=2&name=a+b%2Fc&empty=&token=***");
  Request plain;
  plain.raw_path = plain.target = "/health";
  EXPECT_EQ(plain.TargetForLog(), "/health");
  Request encoded;
  encoded.raw_path = "/f";
  // "%74" is 7 * 16 + 4 = 116, the letter 't', so the name decodes to "token" and its value has to
  // be masked.
  encoded.raw_query = "%74oken=secret";
  encoded.target = "/f?%74oken=secret";
  EXPECT_EQ(encoded.TargetForLog(), "/f?%74oken=***");
}

}  // namespace
}  // namespace kestrum::http
