// What every client meets first: health, the log line, 404s, redirects,
// CORS, header limits and many idle keep-alive connections.

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class FrontDoorTest : public E2ETest {
 protected:
  // Start returns true only once /health has answered 200, so the tests below can connect straight
  // away. A fatal failure here makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(server_.Start(server_.DefaultConfig())); }

  // Waits until the log holds a line matching re (the log line is written
  // after the answer has been sent).
  bool logHas(const std::string& re) {
    // Up to 100 tries with 10 ms sleeps give a late line about a second to appear. The search
    // covers everything the server has written to stderr since it was launched, not just lines
    // added after the call.
    for (int i = 0; i < 100; ++i) {
      if (std::regex_search(server_.Stderr(), std::regex(re))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(FrontDoorTest, HealthAnswersWithoutTokenAndIsLogged) {
  auto r = server_.Get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","version":"1.0.0"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The \n at both ends ties the pattern to one whole line. The level is padded to five
  // characters, hence the space in "[INFO ]", and the time has exactly three decimals.
  EXPECT_TRUE(logHas(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO \] 200 GET /health \d+\.\d{3}ms\n)"));
}

TEST_F(FrontDoorTest, UnknownPathsAndMethodsAre404PlainText) {
  // The first element spells out std::pair so that the list's type can be deduced; the plain
  // braces after it convert to that type. The rows mix unknown paths with known paths under a
  // method they do not serve.
  for (auto [method, path] : {std::pair{"GET", "/api/v1/nothing"}, {"PATCH", "/api/v1/devices"}, {"GET", "/nothing"},
                              {"DELETE", "/health"}}) {
    auto r = server_.Do(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found");
    // rfind with position 0 is a starts-with check, so a charset parameter may follow the media
    // type.
    EXPECT_EQ(r.Header("Content-Type").rfind("text/plain", 0), 0u);
  }
  EXPECT_TRUE(logHas(R"(\[WARN \] 404 GET /api/v1/nothing \d+\.\d{3}ms)"));
  EXPECT_TRUE(logHas(R"(\[WARN \] 404 PATCH /api/v1/devices )"));
}

TEST_F(FrontDoorTest, TrailingSlashIsRedirectedBeforeMiddleware) {
  // The foreign Origin is sent on purpose: a request that reached the CORS step would come back
  // with an allow header, so its absence shows that the redirect was answered earlier.
  auto get = server_.Get("/health/", {{"Origin", "http://elsewhere.example"}});
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/health");
  EXPECT_FALSE(get.HasHeader("Access-Control-Allow-Origin"));
  auto post = server_.Do("POST", "/api/v1/auth/login/", "{}");
  // 307 makes a client repeat the same method and body, which a POST needs; the GET above gets a
  // plain 301.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location"), "/api/v1/auth/login");
  server_.Get("/health");  // a later line proves the redirects were not logged
  EXPECT_TRUE(logHas(R"(\[INFO \] 200 GET /health )"));
  EXPECT_EQ(server_.Stderr().find("/health/"), std::string::npos);
  EXPECT_EQ(server_.Stderr().find("auth/login/"), std::string::npos);
}

TEST_F(FrontDoorTest, CorsPreflightAndSimpleRequests) {
  auto pre = server_.Do("OPTIONS", "/api/v1/media", "",
                        {{"Origin", "https://photos.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Authorization");
  EXPECT_FALSE(pre.HasHeader("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(pre.HasHeader("Access-Control-Max-Age"));
  EXPECT_FALSE(pre.HasHeader("Vary"));

  // Another site's simple request: "*" and the exposed headers, whatever
  // the answer (here a 404).
  auto other = server_.Get("/api/v1/nothing", {{"Origin", "https://photos.example"}});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(other.Header("Access-Control-Expose-Headers"), "Content-Length,Content-Range");

  auto none = server_.Get("/health");
  EXPECT_FALSE(none.HasHeader("Access-Control-Allow-Origin"));
  auto same = server_.Get("/health", {{"Origin", "http://127.0.0.1"}});  // Host is 127.0.0.1
  EXPECT_FALSE(same.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(same.HasHeader("Access-Control-Expose-Headers"));
}

TEST_F(FrontDoorTest, TokenQueryValueNeverReachesTheLog) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.c2lnbmF0dXJl";
  server_.Get("/health?a=1&token=" + token + "&b=2");
  // Only the token's value is masked; its name and the neighbouring parameters keep their place.
  // Waiting for this line first matters, because the search for the raw token below means
  // something only once the request has been logged.
  EXPECT_TRUE(logHas(R"(\[INFO \] 200 GET /health\?a=1&token=\*\*\*&b=2 )"));
  EXPECT_EQ(server_.Stderr().find(token), std::string::npos);
}

TEST_F(FrontDoorTest, OversizedHeaderIsAnswered431AndClosed) {
  Connection c(server_.port());
  ASSERT_TRUE(c.ok());
  // One header of 17000 bytes goes over the limit while the rest of the request is well formed.
  // The request after it uses a new connection and shows that the server still serves others.
  c.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(FrontDoorTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(server_.port());
  // Do reads exactly one response by its framing, so the next answer on the same socket starts at
  // a clean boundary.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do("GET", "/health").status, 200);
  // Connection: close is honoured.
  c.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(FrontDoorTest, ManyIdleKeepAliveConnectionsDoNotDelayANewClient) {
  std::vector<std::unique_ptr<Connection>> idle;
  // Each connection completes a request before it goes idle, so the server has really accepted it
  // and it is not just waiting in the listen queue. The vector keeps all 300 open until the test
  // ends; unique_ptr is needed because a Connection cannot be copied or moved.
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Connection>(server_.port());
    ASSERT_TRUE(c->ok());
    ASSERT_EQ(c->Do("GET", "/health").status, 200);
    idle.push_back(std::move(c));
  }
  // The clock starts after the idle connections are set up, so only the new client's connect,
  // request and answer are timed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.Get("/health").status, 200);
  // A generous bound: a thread-per-connection server would stall for seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(FrontDoorTest, MalformedRequestLineIsRefused) {
  Connection c(server_.port());
  c.SendRaw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_EQ(server_.Get("/health").status, 200);
}

}  // namespace
}  // namespace e2e
