/*
 * Runs the server binary as a child process in a temporary directory and talks to it over loopback
 * sockets. A test builds a config, and Start writes it, forks the server and polls until that very
 * child answers; logins and requests follow. The HTTP client parses responses by hand and keeps
 * bytes read past one response for the next on the same connection. Start, WaitExit and Stop can
 * each reap the child, and whichever does sets pid_ to -1, so that no later signal or wait reaches
 * a process that has been given the same pid.
 */
#include "harness.h"

#include "support/pg_test_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Header names compare without regard to case. The casts are needed because tolower is undefined
// for negative char values.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", and HasHeader tells them
// apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// Exceptions are off: a body that is not JSON gives a discarded value, so callers that cannot be
// sure of the body test is_object first, as Login does.
Json HttpResponse::JSON() const { return Json::parse(body, nullptr, false); }

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the connection as unusable and keeps the destructor from closing the descriptor a
    // second time.
    fd_ = -1;
    return;
  }
  int one = 1;
  // Sends small requests at once instead of holding them back for an acknowledgement, which would
  // slow exchanges on a reused connection.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A silent server makes recv fail after 30 seconds, so a test ends with a partial response
  // instead of hanging.
  timeval tv{30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; otherwise SIGPIPE would kill the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly one response, starting with whatever is left in buf_. If the connection ends
// early, it returns what has been parsed so far and reports no error.
HttpResponse Connection::Read(bool head_only) {
  HttpResponse r;
  // A close, an error and a timeout all count as the end of input.
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  // "HTTP/1.1 200" has 12 characters and the status starts at offset 9. atoi stops at the space
  // before the reason phrase.
  if (line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(in, line)) {
    // getline splits at \n only, so the \r is still there, except on the last header, whose line
    // end was cut off with the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  // These responses have no body even when they carry a Content-Length, as an answer to HEAD does.
  // Waiting for one would block until the timeout.
  if (head_only || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
  if (r.HasHeader("Content-Length")) {
    size_t len = std::stoull(r.Header("Content-Length"));
    while (buf_.size() < len)
      if (!fill()) break;
    // A body cut short is returned as far as it came. Bytes beyond len belong to the next response
    // and stay in buf_.
    r.body = buf_.substr(0, std::min(len, buf_.size()));
    buf_.erase(0, r.body.size());
  } else if (iequals(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      // The size is hexadecimal, so "1a" is 26. Parsing stops at the first other character, which
      // skips a chunk extension.
      size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", le is 1 and
      // the chunk takes 1 + 2 + 5 + 2 = 10 bytes.
      while (buf_.size() < le + 2 + n + 2)
        if (!fill()) return r;
      r.body += buf_.substr(le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    // With neither a length nor chunks, the body runs until the peer closes, so this connection
    // cannot be used again.
    while (fill()) {
    }
    r.body = std::move(buf_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buf_.clear();
  }
  return r;
}

HttpResponse Connection::Do(const std::string& method, const std::string& target, const std::string& body,
                            const HeaderList& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_type = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (iequals(k, "Content-Type")) has_type = true;
  }
  // A body counts as JSON unless the caller names another type, as PostMedia does.
  if (!body.empty() && !has_type) req += "Content-Type: application/json\r\n";
  // An empty POST or PUT still states a length of 0, so the server knows that no body follows. A
  // DELETE without a body sends none.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!SendRaw(req)) return {};
  return Read(method == "HEAD");
}

// Discards any data that still arrives and waits for the close itself, returning false if it does
// not come in time.
bool Connection::ClosedByPeer(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked again, so the call can overrun wait_ms by up to
    // about 100 ms.
    if (::poll(&p, 1, 100) > 0) {
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      // A closed socket also polls as readable: recv then gives 0 for an orderly close and -1 for
      // a reset.
      if (n <= 0) return true;
    }
  }
  return false;
}

HttpResponse Request(int port, const std::string& method, const std::string& target, const std::string& body,
                     const HeaderList& headers) {
  Connection c(port);
  if (!c.ok()) return {};
  return c.Do(method, target, body, headers);
}

// Binding to port 0 makes the kernel pick a free one, and getsockname reads it back. The port is
// released on return, so another process can take it before the server binds; Start deals with
// that.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string MakeTempDir() {
  // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kestrum-e2e-XXXXXX";
  return mkdtemp(tmpl);
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is in the file on return.
  // The parent directory must exist, and a failed write is not reported.
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool OnPostgres() {
  const char* store = std::getenv("KESTRUM_TEST_STORE");
  return store != nullptr && std::string(store) == "postgres";
}

ServerProcess::ServerProcess() : dir_(MakeTempDir()), port_(FreePort()) {
  if (OnPostgres()) {
    auto db = std::make_shared<kestrum::pgtest::PgTestDatabase>();  // throws (the test fails) without a server
    database_url_ = db->url();
    database_ = db;
  }
}

// Has the form of a copy constructor but makes a second node: its own directory, port and process,
// with the first node's storage and database. Build every further node from the first, since
// shared_root_ takes that node's dir_, and keep the first alive longest, since its destructor
// deletes the shared tree.
ServerProcess::ServerProcess(const ServerProcess& first_node)
    : dir_(MakeTempDir()),
      port_(FreePort()),
      database_url_(first_node.database_url_),
      shared_root_(first_node.dir_),
      database_(first_node.database_) {}

ServerProcess::~ServerProcess() {
  // The server must be gone first, or it could write into the tree while it is being removed.
  Stop();
  std::error_code ec;
  // Make read-only test trees removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing entries needs write permission on their directory. A directory is visited before
    // its contents, so the iterator can then enter it too.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(dir_, ec);
}

// The port is this node's own, while the storage and database paths lie under the first node's
// directory if there is one. The extra text comes last, right after the users list, and must be
// whole lines of YAML.
std::string ServerProcess::DefaultConfig(const std::string& extra) const {
  std::ostringstream c;
  const std::string& root = shared_root_.empty() ? dir_ : shared_root_;
  c << "listen: 127.0.0.1\n"
    << "port: " << port_ << "\n"
    << "storage_root: " << root << "/data/storage\n"
    << "upload_tmp_dir: " << root << "/data/upload_tmp\n"
    << "db_file: " << root << "/kestrum.db\n";
  if (!database_url_.empty()) c << "database_url: " << database_url_ << "\n";
  c
    << "jwt_secret: e2e-secret-0123456789abcdef\n"
    << "users:\n"
    << "  - username: alice\n"
    << "    password: alice-pw\n"
    << "  - username: bob\n"
    << "    password: bob-pw\n"
    << extra;
  return c.str();
}

void ServerProcess::WriteConfig(const std::string& config_text) const { WriteFile(dir_ + "/config.yaml", config_text); }

// Returns in the parent at once, without knowing whether the program started. Start finds that
// out.
void ServerProcess::Launch(std::vector<std::string> args) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // Comes first because the log files are opened by relative name. _exit leaves without running
    // the exit handlers and buffer flushes copied from the test program.
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    // Truncating gives each launch fresh logs, so after a relaunch Start does not see the previous
    // run's bind error.
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The pointers refer into bin and args, which must stay alive until execv. The list ends with
    // a null pointer.
    std::vector<char*> argv;
    std::string bin = KESTRUM_BINARY;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    // Reached only if execv fails. Start then sees a child that exited with 127.
    _exit(127);
  }
}

namespace {

// Whether process pid has a listening TCP socket on the loopback port: a
// free port found by one test can be taken by another test's server before
// this one binds it, and that server would answer this one's health check.
bool ListensOn(pid_t pid, int port) {
  // The kernel's tables give ports as four hexadecimal digits: 8080 becomes ":1F90", which with
  // its terminator fits in 8 bytes.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // 0A is the listening state. The local field is an address, a colon and the port, so
      // comparing the last five characters matches the port on any address.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // An open socket shows up here as a link to "socket:[inode]", which ties the table entry to this
  // process. If the process has gone, ec is set and the loop does not run.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may close between the listing and this read. The target is then empty and
    // matches nothing.
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const std::string& inode : inodes)
      if (target == inode) return true;
  }
  return false;
}

}  // namespace

// Returns true once the child serves requests, and false if it exits or is not ready within 30
// seconds. After a timeout the child is still running, and Stop or the destructor ends it.
bool ServerProcess::Start(const std::string& config_text, std::vector<std::string> args) {
  // Given arguments replace the config path entirely, though the config file is written either
  // way.
  if (args.empty()) args = {dir_ + "/config.yaml"};
  std::string config = config_text;
  WriteConfig(config);
  Launch(args);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      // Another test's server took the port first: start again on another.
      const std::string taken = "port: " + std::to_string(port_) + "\n";
      // Tries again only if the config holds the port line exactly as DefaultConfig writes it. A
      // test that sets its own port gets false instead.
      if (Stderr().find("bind: Address already in use") != std::string::npos &&
          config.find(taken) != std::string::npos) {
        // The string taken still holds the old port, so the line can be found after port_ has
        // changed.
        port_ = FreePort();
        config.replace(config.find(taken), taken.size(), "port: " + std::to_string(port_) + "\n");
        WriteConfig(config);
        Launch(args);
        continue;
      }
      return false;
    }
    if (Get("/health").status == 200 && ListensOn(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the exit status, or -1 if the child is still running after timeout_ms. Once it has been
// reaped, further calls return the stored status.
int ServerProcess::WaitExit(int timeout_ms) {
  if (pid_ < 0) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Kills without a chance to shut down cleanly and leaves exit_status_ as it was. To test an
// orderly exit, use Signal and then WaitExit.
void ServerProcess::Stop() {
  // The check matters: kill with -1 would signal every process the user may signal, and with 0 the
  // test's own group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }
std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }

// Reads a line such as "VmRSS:   5120 kB": atol skips the blanks and stops before the unit. Gives
// -1 if there is no such line, as when the process is gone.
long ServerProcess::RssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Returns "" for any failed login, so callers must check for an empty token.
std::string ServerProcess::Login(const std::string& user, const std::string& password) const {
  Json body = {{"username", user}, {"password", password}};
  auto r = Do("POST", "/api/v1/auth/login", body.dump());
  auto j = r.JSON();
  if (r.status != 200 || !j.is_object() || !j.contains("data")) return "";
  return j["data"].value("access_token", "");
}

void E2ETest::TearDown() {
  // The logs have to be printed here, because the server's destructor deletes the directory that
  // holds them.
  if (HasFailure()) {
    std::fprintf(stderr, "---- server stderr ----\n%s\n---- server stdout ----\n%s\n", server_.Stderr().c_str(),
                 server_.Stdout().c_str());
  }
}

}  // namespace e2e

namespace e2e {

// Each part starts with the delimiter and ends with a line end, so parts can be chained in any
// order. Names and values go in unescaped.
Multipart& Multipart::Field(const std::string& name, const std::string& value) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return *this;
}

Multipart& Multipart::File(const std::string& name, const std::string& filename, const std::string& data,
                           const std::string& type) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
  return *this;
}

// Has ffmpeg draw one frame of its test pattern, in a directory of its own so that parallel calls
// do not clash. Returns "" if ffmpeg is missing or fails.
std::string SmallJPEG(int width, int height) {
  const std::string dir = MakeTempDir();
  const std::string out = dir + "/small.jpg";
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + " -frames:v 1 " + out + " >/dev/null 2>&1";
  std::string data;
  if (std::system(cmd.c_str()) == 0) data = ReadFile(out);
  std::filesystem::remove_all(dir);
  return data;
}

}  // namespace e2e

namespace e2e {

// Devices name their owner by a pointer to the token because the list is built before the logins
// fill the tokens in. A failed ASSERT here leaves only this function: the calling test goes on
// with the failure recorded.
void SignedInTest::StartSignedIn(const std::string& extra_config,
                                 const std::vector<std::pair<std::string*, std::string>>& devices) {
  ASSERT_TRUE(server_.Start(server_.DefaultConfig(extra_config)));
  alice_ = server_.Login("alice", "alice-pw");
  bob_ = server_.Login("bob", "bob-pw");
  ASSERT_FALSE(alice_.empty());
  ASSERT_FALSE(bob_.empty());
  for (const auto& [token, id] : devices) ASSERT_EQ(AddDevice(*token, id).status, 200) << id;
}

HttpResponse SignedInTest::AddDevice(const std::string& token, const std::string& id) const {
  return server_.Do("POST", "/api/v1/devices", Json{{"id", id}, {"name", "phone"}, {"platform", "ios"}}.dump(),
                    Bearer(token));
}

// The content type has to come from the form, since it carries the boundary that separates the
// parts.
HttpResponse SignedInTest::PostMedia(const std::string& token, const Multipart& form) const {
  return server_.Do("POST", "/api/v1/media", form.Body(),
                    {{"Authorization", "Bearer " + token}, {"Content-Type", form.ContentType()}});
}

}  // namespace e2e
