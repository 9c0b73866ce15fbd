// The server over real sockets: failures inside handlers, body limits,
// 100-continue and keep-alive.

#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "http/middleware.h"

namespace kestrum::http {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
      ::close(fd_);
      usleep(10000);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the buffer holds what `until` says or the peer closes.
  std::string readUntil(const std::string& until) {
    char buf[65536];
    while (data_.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
    }
    std::string out = data_;
    data_.clear();
    return out;
  }

 private:
  int fd_;
  std::string data_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Use(RequestLogger());
    engine_.Use(Recovery());
    engine_.GET("/boom", [](Context&) { throw std::runtime_error("handler failed"); });
    engine_.GET("/ok", [](Context& c) { c.String(200, "fine"); });
    engine_.POST("/echo", [](Context& c) { c.String(200, "got " + std::to_string(c.request.body.size())); });
    engine_.Handle("PUT", "/chunk", {[](Context& c) {
                     if (c.request.body_too_large) return c.String(413, "chunk too large");
                     c.String(200, "stored " + std::to_string(c.request.body.size()));
                   }},
                   RouteOptions{1000, true});
    server_ = std::make_unique<Server>(engine_);
    port_ = freePort();
    thread_ = std::thread([this] { server_->ListenAndServe("127.0.0.1", port_); });
  }
  void TearDown() override {
    server_.reset();
    thread_.join();
  }

  Engine engine_{4096};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, AFailingHandlerIsAnswered500AndServingGoesOn) {
  Client c(port_);
  testing::internal::CaptureStderr();
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.readUntil("\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 500", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Length: 0"), std::string::npos) << r;
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.readUntil("fine");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] 500 GET /boom"), std::string::npos) << log;
  EXPECT_NE(log.find("handler failed"), std::string::npos) << log;
}

TEST_F(ServerTest, BodyLimitsPerRoute) {
  struct Case {
    std::string request;
    std::string expect;
  } cases[] = {
      {"PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "stored 1000"},
      {"PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'), "chunk too large"},
      {"PUT /chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'a') +
           "\r\n0\r\n\r\n",
       "chunk too large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
       "request body too large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'a'), "got 4096"},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    c.send(tc.request);
    std::string r = c.readUntil(tc.expect);
    EXPECT_NE(r.find(tc.expect), std::string::npos) << r;
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client c(port_);
  c.send("PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string r = c.readUntil("100 Continue\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 100 Continue", 0), 0u) << r;
  c.send("abcd");
  r = c.readUntil("stored 4");
  EXPECT_NE(r.find("stored 4"), std::string::npos) << r;

  // Declared too large: refused at once, without asking for the body.
  Client big(port_);
  big.send("PUT /chunk HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  r = big.readUntil("chunk too large");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
}

}  // namespace
}  // namespace kestrum::http
