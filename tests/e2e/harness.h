#pragma once
// End-to-end harness: starts the real kestrum binary in a temporary
// directory with its own config on a free loopback port, talks raw HTTP/1.1
// to it, and stops it by pid. A failing test prints the server's log.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using Json = nlohmann::json;

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const;  // first value, case-insensitive
  bool HasHeader(const std::string& name) const;
  Json JSON() const;  // null when the body is not JSON
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One client connection, reusable for keep-alive.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool SendRaw(const std::string& bytes);
  // Reads one response; status 0 when the connection failed or closed.
  HttpResponse Read(bool head_only = false);
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const HeaderList& headers = {});
  // True when the server has closed its side (read returns 0 within the wait).
  bool ClosedByPeer(int wait_ms = 2000);

 private:
  int fd_ = -1;
  std::string buf_;
};

HttpResponse Request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                     const HeaderList& headers = {});

int FreePort();
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// True when the tests run against PostgreSQL (KESTRUM_TEST_STORE=postgres,
// as ctest's "postgres." copies of the store-facing tests do).
bool OnPostgres();

class ServerProcess {
 public:
  ServerProcess();
  // A server sharing another's catalogue: on PostgreSQL its database, on
  // SQLite its file (and, always, its storage tree), as a second node.
  explicit ServerProcess(const ServerProcess& first_node);
  ~ServerProcess();

  // The config used by Start(): a free port, a secret, paths in dir(), and
  // users alice/alice-pw and bob/bob-pw; extra lines are appended. On
  // PostgreSQL the catalogue is a fresh database of its own (database_url).
  std::string DefaultConfig(const std::string& extra = "") const;

  // Writes config.yaml, starts the binary with args (default: the config's
  // path) and waits for /health. False when it did not come up.
  bool Start(const std::string& config_text, std::vector<std::string> args = {});
  void WriteConfig(const std::string& config_text) const;
  // Starts the binary in dir() without waiting and without writing a
  // config; for start-up failures.
  void Launch(std::vector<std::string> args);
  // Waits for the process to end; its exit status, or -1 on time-out.
  int WaitExit(int timeout_ms = 15000);
  void Stop();
  void Signal(int sig);

  std::string Stderr() const;
  std::string Stdout() const;
  long RssKiB() const;  // resident set size from /proc

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  const std::string& database_url() const { return database_url_; }  // "" on SQLite

  HttpResponse Get(const std::string& target, const HeaderList& headers = {}) const {
    return Request(port_, "GET", target, "", headers);
  }
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const HeaderList& headers = {}) const {
    return Request(port_, method, target, body, headers);
  }

  // Signs in and returns the access token ("" on failure).
  std::string Login(const std::string& user, const std::string& password) const;

 private:
  std::string dir_;
  int port_;
  std::string database_url_;  // "" on SQLite
  std::string shared_root_;   // the tree of the first node ("" for the first)
  std::shared_ptr<void> database_;  // keeps the test database until the last node goes
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Base fixture: a server per test; prints its log when the test failed.
class E2ETest : public ::testing::Test {
 protected:
  void TearDown() override;
  ServerProcess server_;
};

inline HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace e2e

namespace e2e {

// A multipart/form-data body built for tests.
class Multipart {
 public:
  Multipart& Field(const std::string& name, const std::string& value);
  Multipart& File(const std::string& name, const std::string& filename, const std::string& data,
                  const std::string& type = "image/jpeg");
  std::string Body() const { return body_ + "--" + boundary_ + "--\r\n"; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_ = "kestrum-test-boundary-7MA4YWxkTrZu0gW";
  std::string body_;
};

// A small real JPEG (made once with ffmpeg; "" when ffmpeg is missing).
std::string SmallJPEG(int width = 64, int height = 48);

}  // namespace e2e

namespace e2e {

// A running server with alice and bob signed in.
class SignedInTest : public E2ETest {
 protected:
  // Starts the server on the default config plus extra lines, signs both
  // users in, and registers the devices given as {token, id} pairs.
  void StartSignedIn(const std::string& extra_config = "",
                     const std::vector<std::pair<std::string*, std::string>>& devices = {});
  HttpResponse AddDevice(const std::string& token, const std::string& id) const;
  // Posts a registration form; the answer as it came.
  HttpResponse PostMedia(const std::string& token, const Multipart& form) const;

  std::string alice_, bob_;
};

}  // namespace e2e
