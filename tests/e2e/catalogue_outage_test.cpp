// A catalogue that cannot answer for a while (another process holds the
// SQLite file's locks, PostgreSQL refuses connections) is a failure of the
// server's own: answered 503 with Retry-After, never as a wrong password, a
// user gone, "forbidden" or "not found", and everything answers again once
// the catalogue is back, without a restart.

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "harness.h"
#include "support/pg_test_db.h"

namespace e2e {
namespace {

// Takes the catalogue away from the server until End (or destruction).
class Outage {
 public:
  explicit Outage(const ServerProcess& server) : server_(server) {
    if (OnPostgres()) {
      const std::string& url = server.database_url();
      name_ = url.substr(url.rfind('/') + 1);
      name_ = name_.substr(0, name_.find('?'));
      onServer("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false");
      onServer("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ + "'");
      return;
    }
    // The write-ahead log's locks (the write, checkpoint, recovery and read
    // marks), held exclusively by this process: the server's readers give
    // up after SQLite's retries ("locking protocol"), its writers after the
    // busy timeout.
    fd_ = ::open((server.dir() + "/kestrum.db-shm").c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 120;
    lock.l_len = 8;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::fcntl(fd_, F_SETLK, &lock) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Outage() { End(); }

  void End() {
    if (fd_ >= 0) ::close(fd_);  // the locks go with the descriptor
    fd_ = -1;
    if (!name_.empty()) onServer("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true");
    name_.clear();
  }

 private:
  static void onServer(const std::string& sql) {
    std::string error;
    kestrum::pgtest::detail::Run(kestrum::pgtest::PgTestServerUrl(), sql, error);
    EXPECT_EQ(error, "") << sql;
  }

  const ServerProcess& server_;
  std::string name_;  // the PostgreSQL database refusing connections
  int fd_ = -1;
};

class CatalogueOutageTest : public SignedInTest {};

TEST_F(CatalogueOutageTest, AnOutageIsNeverASignOutAndPassesWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(StartSignedIn("", {{&alice_, "d1"}}));
  const std::string signIn = R"({"username":"alice","password":"alice-pw"})";
  auto first = server_.Do("POST", "/api/v1/auth/login", signIn);
  ASSERT_EQ(first.status, 200);
  const std::string refresh =
      Json{{"refresh_token", first.JSON()["data"]["refresh_token"].get<std::string>()}}.dump();

  // What a gallery and an app do: sign in, refresh, read.
  struct Call {
    const char* what;
    std::string method, target, body;
    HeaderList headers;
  };
  const std::vector<Call> calls = {
      {"sign-in", "POST", "/api/v1/auth/login", signIn, {}},
      {"refresh", "POST", "/api/v1/auth/refresh", refresh, {}},
      {"listing", "GET", "/api/v1/media?device_id=d1", "", Bearer(alice_)},
      {"record", "GET", "/api/v1/media/no-such-id", "", Bearer(alice_)},
      {"devices", "POST", "/api/v1/devices", R"({"id":"d2","name":"tablet","platform":"ios"})", Bearer(alice_)},
  };
  auto all = [&] {
    std::vector<std::future<HttpResponse>> answers;
    for (const Call& c : calls) {
      answers.push_back(std::async(std::launch::async, [&] { return server_.Do(c.method, c.target, c.body, c.headers); }));
    }
    std::vector<HttpResponse> out;
    for (auto& a : answers) out.push_back(a.get());
    return out;
  };

  {
    Outage outage(server_);
    const auto during = all();
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].what);
      EXPECT_EQ(during[i].status, 503) << during[i].body;
      EXPECT_EQ(during[i].body, R"({"code":503,"msg":"服务暂不可用"})");
      EXPECT_EQ(during[i].Header("Retry-After"), "1");
    }
  }

  const auto after = all();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].what);
    // The record never existed: its own answer, now that it can be known.
    EXPECT_EQ(after[i].status, std::string(calls[i].what) == "record" ? 404 : 200) << after[i].body;
  }
}

}  // namespace
}  // namespace e2e
