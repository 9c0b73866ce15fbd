// Sign-in, the request guard and token refresh against the real binary and
// a real database file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "auth/jwt.h"
#include "harness.h"

namespace e2e {
namespace {

// Signs in over HTTP against a running server, spends the returned tokens on guarded and refresh
// requests, and checks the status codes and messages. The fixture starts a server with the default
// config before each test, and its helpers wrap the sign-in and refresh calls; payloadOf reads a
// token's middle part without checking its signature. Some tests change what lies under a token
// already issued, by deleting the user's row or restarting with another config, so they fetch
// their tokens before that step.
Json payloadOf(const std::string& token) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  auto decoded = kestrum::auth::jwt::Base64UrlDecode(token.substr(a + 1, b - a - 1));
  return Json::parse(decoded.value, nullptr, false);
}

// Runs SQL on the server's database file through a second connection. ASSERT macros return from
// the function they stand in, so this must stay void, and a failed open leaves only this helper,
// not the calling test.
void execSQL(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // The server may hold a lock on the same file; a statement then waits up to 5000 ms instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// A sign-in sent from the loopback address source (say "127.0.0.2"); the
// status and body of its answer, status 0 when the exchange failed.
HttpResponse signInFrom(int port, const char* source, const std::string& body) {
  HttpResponse out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string got;
    if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    const size_t end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
      out.status = std::atoi(got.c_str() + 9);
      out.body = got.substr(end + 4);
    }
  }
  ::close(fd);
  return out;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class SessionsTest : public E2ETest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start(server_.DefaultConfig())); }

  HttpResponse login(const std::string& body) { return server_.Do("POST", "/api/v1/auth/login", body); }
  HttpResponse refresh(const std::string& token) {
    return server_.Do("POST", "/api/v1/auth/refresh", Json{{"refresh_token", token}}.dump());
  }
};

TEST_F(SessionsTest, SignInGivesAccessAndRefreshTokens) {
  auto r = login(R"({"username":"alice","password":"alice-pw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["code"], 0);
  const Json& d = j["data"];
  EXPECT_EQ(d["user"]["username"], "alice");
  EXPECT_EQ(d["user"]["id"].get<std::string>().size(), 36u);
  Json access = payloadOf(d["access_token"]);
  Json refreshed = payloadOf(d["refresh_token"]);
  EXPECT_EQ(access["type"], "access");
  EXPECT_EQ(refreshed["type"], "refresh");
  EXPECT_EQ(access["uid"], d["user"]["id"]);
  EXPECT_EQ(access["uname"], "alice");
  // Both claims count seconds, so an access token lives one hour here, give or take a second.
  EXPECT_NEAR(access["exp"].get<double>() - access["iat"].get<double>(), 3600, 1);
  // Keys of the reply in their documented order.
  EXPECT_LT(r.body.find("access_token"), r.body.find("refresh_token"));
  // The quotes match the key itself and not the start of "username".
  EXPECT_LT(r.body.find("refresh_token"), r.body.find("\"user\""));
}

TEST_F(SessionsTest, BadSignInsAreRefused) {
  // Well-formed credentials that do not match get 401, with one message for a wrong password, an
  // unknown name and a name in the wrong case. A missing, empty or non-string field, or a body
  // that is no JSON object, gets 400.
  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"username":"alice","password":"wrong"})", 401, "用户名或密码错误"},
      {R"({"username":"Alice","password":"alice-pw"})", 401, "用户名或密码错误"},
      {R"({"username":"nobody","password":"x"})", 401, "用户名或密码错误"},
      {R"({"username":"alice"})", 400, "参数错误"},
      {R"({"username":"alice","password":""})", 400, "参数错误"},
      {R"({"username":1,"password":"alice-pw"})", 400, "参数错误"},
      {R"({"username":"alice","password":null})", 400, "参数错误"},
      {R"(["alice","alice-pw"])", 400, "参数错误"},
      {"not json", 400, "参数错误"},
      {"", 400, "参数错误"},
      {R"({"username":"alice","password":"alice-pw")", 400, "参数错误"},
  };
  for (const auto& c : cases) {
    auto r = login(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Comparing the whole object also shows that a refusal has no data key and that its code
    // repeats the HTTP status.
    EXPECT_EQ(r.JSON(), (Json{{"code", c.status}, {"msg", c.msg}})) << c.body;
  }
}

TEST_F(SessionsTest, GuardAdmitsOnlyAccessTokens) {
  Json d = login(R"({"username":"alice","password":"alice-pw"})").JSON()["data"];
  const std::string access = d["access_token"], refresh_token = d["refresh_token"];
  // A token in the query wins over the header: a good one passes beside a garbage header, and an
  // empty one falls back to it. The first 401 text stands for no token found, as with a lower-case
  // scheme or nothing after "Bearer"; the second for a token that was found and failed.
  struct Case {
    std::string target;
    HeaderList headers;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/devices", Bearer(access), 200, ""},
      {"/api/v1/devices?token=" + access, {}, 200, ""},
      {"/api/v1/devices?token=" + access, Bearer("garbage"), 200, ""},
      {"/api/v1/devices?token=", Bearer(access), 200, ""},
      {"/api/v1/devices", {}, 401, R"({"error":"未授权"})"},
      {"/api/v1/devices", {{"Authorization", "bearer " + access}}, 401, R"({"error":"未授权"})"},
      {"/api/v1/devices", {{"Authorization", "Bearer"}}, 401, R"({"error":"未授权"})"},
      {"/api/v1/devices", {{"Authorization", "Bearer "}}, 401, R"({"error":"未授权"})"},
      {"/api/v1/devices", Bearer(refresh_token), 401, R"({"error":"token 无效或已过期"})"},
      {"/api/v1/devices", Bearer(access + "x"), 401, R"({"error":"token 无效或已过期"})"},
      {"/api/v1/devices", Bearer("a.b"), 401, R"({"error":"token 无效或已过期"})"},
  };
  for (const auto& c : cases) {
    auto r = server_.Get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

TEST_F(SessionsTest, RefreshTradesOnlyRefreshTokens) {
  Json d = login(R"({"username":"alice","password":"alice-pw"})").JSON()["data"];
  auto r = refresh(d["refresh_token"]);
  ASSERT_EQ(r.status, 200) << r.body;
  Json data = r.JSON()["data"];
  // The access token comes alone; no new refresh token is issued.
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(data["access_token"])).status, 200);
  // The refresh token stays usable.
  EXPECT_EQ(refresh(d["refresh_token"]).status, 200);

  for (const std::string& bad : {d["access_token"].get<std::string>(), std::string("x.y.z")}) {
    auto b = refresh(bad);
    EXPECT_EQ(b.status, 401);
    EXPECT_EQ(b.JSON()["msg"], "refresh token 无效");
  }
  auto missing = server_.Do("POST", "/api/v1/auth/refresh", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.JSON()["msg"], "参数错误");
}

TEST_F(SessionsTest, RefreshForAUserWhoseRowIsGone) {
  Json d = login(R"({"username":"bob","password":"bob-pw"})").JSON()["data"];
  // The token itself is still well signed and unexpired, so the refusal has to come from looking
  // up its user.
  execSQL(server_.dir() + "/kestrum.db", "DELETE FROM users WHERE username = 'bob'");
  auto r = refresh(d["refresh_token"]);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["msg"], "用户不存在，请重新登录");
}

// A catalogue that cannot answer is not a wrong password nor a user gone:
// answered as a failure of the server's, refresh no longer signs the web
// gallery out (it does on 401) when the catalogue is busy or restarting.
TEST_F(SessionsTest, AFailedUserLookupIsNotASignOut) {
  Json d = login(R"({"username":"bob","password":"bob-pw"})").JSON()["data"];
  execSQL(server_.dir() + "/kestrum.db", "ALTER TABLE users RENAME TO users_away");
  auto r = refresh(d["refresh_token"]);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["msg"], "no such table: users");
  auto l = login(R"({"username":"bob","password":"bob-pw"})");
  EXPECT_EQ(l.status, 500);
  EXPECT_EQ(l.JSON()["msg"], "no such table: users");
  execSQL(server_.dir() + "/kestrum.db", "ALTER TABLE users_away RENAME TO users");
  EXPECT_EQ(refresh(d["refresh_token"]).status, 200);
}

TEST_F(SessionsTest, RestartsKeepIdsAndHonourConfigChanges) {
  Json alice = login(R"({"username":"alice","password":"alice-pw"})").JSON()["data"];
  Json bob = login(R"({"username":"bob","password":"bob-pw"})").JSON()["data"];
  server_.Stop();
  // alice changes her password; bob is removed from the file.
  ASSERT_TRUE(server_.Start(
      "listen: 127.0.0.1\nport: " + std::to_string(server_.port()) + "\nstorage_root: " + server_.dir() +
      "/data/storage\nupload_tmp_dir: " + server_.dir() + "/data/upload_tmp\ndb_file: " + server_.dir() +
      "/kestrum.db\njwt_secret: e2e-secret-0123456789abcdef\nusers:\n  - username: alice\n    password: new-pw\n"));

  EXPECT_EQ(login(R"({"username":"alice","password":"alice-pw"})").status, 401);
  auto again = login(R"({"username":"alice","password":"new-pw"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.JSON()["data"]["user"]["id"], alice["user"]["id"]);
  EXPECT_EQ(refresh(alice["refresh_token"]).status, 200);

  auto gone = login(R"({"username":"bob","password":"bob-pw"})");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.JSON()["msg"], "用户名或密码错误");
  auto gone_refresh = refresh(bob["refresh_token"]);
  EXPECT_EQ(gone_refresh.status, 401);
  EXPECT_EQ(gone_refresh.JSON()["msg"], "用户不存在，请重新登录");

  // Access tokens issued before the restart: a new password leaves them
  // working; a user taken out of the file loses them with the rest.
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(alice["access_token"])).status, 200);
  for (const char* target : {"/api/v1/devices", "/api/v1/media"}) {
    auto refused = server_.Get(target, Bearer(bob["access_token"]));
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body, R"({"error":"token 无效或已过期"})") << target;
  }
  auto file = server_.Get("/files/thumbnails/x/2024/01/01/a.jpg?token=" + bob["access_token"].get<std::string>());
  EXPECT_EQ(file.body, R"({"error":"token 无效或已过期"})");
}

// A name that does not exist costs the same hash check as a wrong password:
// otherwise the time of the answer tells which names exist.
TEST_F(SessionsTest, UnknownNamesTakeAsLongAsWrongPasswords) {
  std::vector<double> unknown, wrong;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(Json{{"username", "nobody" + std::to_string(i)}, {"password", "x"}}.dump()).status, 401);
    unknown.push_back(millisSince(start));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(R"({"username":"alice","password":"wrong"})").status, 401);
    wrong.push_back(millisSince(start));
  }
  std::sort(unknown.begin(), unknown.end());
  std::sort(wrong.begin(), wrong.end());
  EXPECT_GE(unknown[2], 0.5 * wrong[2]) << "median " << unknown[2] << " ms against " << wrong[2] << " ms";
}

// After ten failures for one name from one address, each further attempt
// is answered late, with the same answer as ever; a right password ends it.
TEST_F(SessionsTest, RepeatedFailuresAreSlowedNotRefused) {
  const std::string wrong = R"({"username":"alice","password":"wrong"})";
  const std::string refused = R"({"code":401,"msg":"用户名或密码错误"})";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(signInFrom(server_.port(), "127.0.0.1", wrong).body, refused);

  for (double least : {250.0, 500.0}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = signInFrom(server_.port(), "127.0.0.1", wrong);
    EXPECT_GE(millisSince(start), least);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, refused);
  }
  // The next attempt of that pair would wait a second: another name from
  // that address, and that name from another address, do not.
  const std::pair<const char*, const char*> others[] = {{"127.0.0.1", "bob"}, {"127.0.0.2", "alice"}};
  for (const auto& [source, name] : others) {
    const auto start = std::chrono::steady_clock::now();
    auto r = signInFrom(server_.port(), source, Json{{"username", name}, {"password", "wrong"}}.dump());
    EXPECT_LT(millisSince(start), 1000) << source << " " << name;
    EXPECT_EQ(r.body, refused);
  }

  // The right password waits as long as a wrong one would (its speed would
  // give the answer away), then signs in and ends the run.
  auto start = std::chrono::steady_clock::now();
  auto right = signInFrom(server_.port(), "127.0.0.1", R"({"username":"alice","password":"alice-pw"})");
  EXPECT_GE(millisSince(start), 1000);
  EXPECT_EQ(right.status, 200) << right.body;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(signInFrom(server_.port(), "127.0.0.1", wrong).body, refused);
  EXPECT_LT(millisSince(start), 1000);
}

TEST_F(SessionsTest, TokensOfAnotherSecretOrZeroLifetimeAreRefused) {
  Json d = login(R"({"username":"alice","password":"alice-pw"})").JSON()["data"];
  server_.Stop();
  std::string cfg = server_.DefaultConfig("jwt_access_ttl: 0\n");
  // Swaps ten characters for ten others, so the secret changes but keeps its length.
  cfg.replace(cfg.find("e2e-secret"), 10, "other-secr");
  ASSERT_TRUE(server_.Start(cfg));
  // This token was issued with an hour to run, so the changed secret explains the refusal, not the
  // new lifetime.
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(d["access_token"])).status, 401);
  EXPECT_EQ(refresh(d["refresh_token"]).JSON()["msg"], "refresh token 无效");
  // Access tokens of a zero lifetime are expired when issued.
  Json fresh = login(R"({"username":"alice","password":"alice-pw"})").JSON()["data"];
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(fresh["access_token"])).body, R"({"error":"token 无效或已过期"})");
}

}  // namespace
}  // namespace e2e
