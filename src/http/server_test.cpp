// The server over real sockets: failures inside handlers, body limits,
// 100-continue and keep-alive.

#include "http/server.h"
#include "util/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
  // Waits up to ms for the peer to close; true when it did, with what it
  // sent before in *got.
  bool closedWithin(int ms, std::string* got = nullptr) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    bool closed = false;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        data_.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (got) *got = data_;
    data_.clear();
    timeval back{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    return closed;
  }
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

struct Checksum final : BodySink {
  uint64_t sum = 0, n = 0;
  Error Write(std::string_view bytes) override {
    for (unsigned char ch : bytes) sum = sum * 31 + ch;
    n += bytes.size();
    return Error();
  }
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
    // Takes its body as it arrives and answers its length and a checksum;
    // with "X-Refuse" its opener answers before the body.
    RouteOptions streamed{1 << 20, true};
    streamed.open_body = [this](Context& c) -> std::unique_ptr<BodySink> {
      if (c.request.headers.Has("X-Refuse")) {
        c.String(409, "refused");
        return nullptr;
      }
      ++streams_started_;
      return std::make_unique<Checksum>();
    };
    engine_.Handle("PUT", "/stream", {[this](Context& c) {
                     if (c.request.body_too_large) return c.String(413, "too large");
                     if (c.request.body_incomplete) {
                       ++streams_broken_;
                       return c.String(400, "broken");
                     }
                     auto* sum = static_cast<Checksum*>(c.request.body_sink.get());
                     c.String(200, "streamed " + std::to_string(sum->n) + " " + std::to_string(sum->sum));
                   }},
                   streamed);
    RouteOptions gated{4096, false};
    gated.gates.push_back([](Context& c) {
      if (c.request.headers.Get("X-Pass").empty()) {
        c.String(401, "go away");
        return false;
      }
      c.Set("pass", c.request.headers.Get("X-Pass"));
      return true;
    });
    engine_.Handle("POST", "/gated", {[](Context& c) {
                     c.String(200, "admitted " + c.Get("pass") + " " + std::to_string(c.request.body.size()));
                   }},
                   gated);
    engine_.GET("/inline", Exec::kInline, [](Context& c) { c.String(200, "inline"); });
    server_ = std::make_unique<Server>(engine_, options());
    port_ = freePort();
    thread_ = std::thread([this] { (void)server_->ListenAndServe("127.0.0.1", port_); });
  }
  void TearDown() override {
    server_.reset();
    thread_.join();
  }

  virtual ServerOptions options() { return {}; }

  Engine engine_{4096};
  std::atomic<int> streams_started_{0};
  std::atomic<int> streams_broken_{0};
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
  log::Flush();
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


std::string checksum(const std::string& body) {
  uint64_t sum = 0;
  for (unsigned char ch : body) sum = sum * 31 + ch;
  return "streamed " + std::to_string(body.size()) + " " + std::to_string(sum);
}

TEST_F(ServerTest, AStreamedBodyArrivesAcrossManySmallReads) {
  std::string body;
  for (int i = 0; body.size() < 50000; ++i) body += std::to_string(i) + ";";
  Client c(port_);
  c.send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body.substr(0, 10));
  for (size_t at = 10; at < body.size(); at += 997) {
    c.send(body.substr(at, 997));
    if (at % 9970 == 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string r = c.readUntil(checksum(body));
  EXPECT_NE(r.find(checksum(body)), std::string::npos) << r;
  // Chunked transfer coding reaches the handler the same way.
  c.send("PUT /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  r = c.readUntil(checksum("abcde"));
  EXPECT_NE(r.find(checksum("abcde")), std::string::npos) << r;
}

// Requests sent back to back in one write are answered in order, whatever
// runs them (inline, pool, a body taken by a sink, one in memory); a body
// refused before it was read ends the connection after its answer.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port_);
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
         "PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"
         "PUT /stream HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 7\r\n\r\nignored"
         "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r;
  EXPECT_TRUE(c.closedWithin(5000, &r));
  const size_t a = r.find("fine"), b = r.find(checksum("hello")), e = r.find("got 3"), f = r.find("\r\n\r\ninline"),
               g = r.find("refused");
  ASSERT_NE(g, std::string::npos) << r;
  EXPECT_LT(a, b);
  EXPECT_LT(b, e);
  EXPECT_LT(e, f);
  EXPECT_LT(f, g);
  EXPECT_EQ(r.find("fine", g), std::string::npos) << "nothing after the refusal: " << r;
  EXPECT_NE(r.find("Connection: close", f), std::string::npos) << r;
}

// A gate refuses from the head alone: the answer comes at once for a body
// that never arrives, and a refused stranger's declared body costs nothing.
TEST_F(ServerTest, GatesAnswerBeforeTheBody) {
  Client c(port_);
  c.send("POST /gated HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n");
  std::string r = c.readUntil("go away");
  EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_TRUE(c.closedWithin(5000));

  Client ok(port_);
  ok.send("POST /gated HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\nContent-Length: 4\r\n\r\nabcd");
  r = ok.readUntil("admitted yes 4");
  EXPECT_NE(r.find("admitted yes 4"), std::string::npos) << r;

  // An unknown route with a body is answered without reading it, too.
  Client lost(port_);
  lost.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n");
  r = lost.readUntil("404 page not found");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
}

TEST_F(ServerTest, AStreamedBodyCutOffReachesTheHandlerAsAnError) {
  {
    Client c(port_);
    c.send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'z'));
    for (int i = 0; i < 200 && streams_started_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 400 && streams_broken_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(streams_broken_, 1);
  Client next(port_);
  next.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(next.readUntil("fine").find("fine"), std::string::npos);
}

class SmallPoolServerTest : public ServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.worker_threads = 2;
    return o;
  }
};

// Bodies that trickle in hold no pool thread: with a pool of two, six of
// them waiting for their second half leave pool and inline requests
// answered at once, and they finish when the rest arrives.
TEST_F(SmallPoolServerTest, SlowBodiesHoldNoPoolThread) {
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789");
  }
  for (int i = 0; i < 400 && streams_started_ < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(streams_started_, 6);
  Client fast(port_);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fast.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fast.readUntil("fine").find("200 OK"), std::string::npos);
    fast.send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fast.readUntil("inline").find("200 OK"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  for (auto& c : slow) c->send("abcdefghij");
  for (auto& c : slow) {
    const std::string want = checksum("0123456789abcdefghij");
    EXPECT_NE(c->readUntil(want).find(want), std::string::npos);
  }
}

// Time limits shrunk to seconds, so the tests can watch them pass.
class TimeLimitTest : public ServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.head_timeout = std::chrono::seconds(1);
    o.idle_timeout = std::chrono::seconds(2);
    o.body_timeout = std::chrono::seconds(1);
    o.report_interval = std::chrono::seconds(1);
    return o;
  }
};

// A head that trickles in is cut 1 s after its first byte however it moves;
// a kept-alive connection may idle up to its own limit; neither is answered,
// and the closes are summed up in one log line.
TEST_F(TimeLimitTest, HeadsMustArriveInTimeAndIdleConnectionsEnd) {
  testing::internal::CaptureStderr();
  Client slow(port_);
  const auto start = std::chrono::steady_clock::now();
  slow.send("GET /ok HTTP/1.1\r\n");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    slow.send("X-Byte: 1\r\n");
  }
  std::string got;
  EXPECT_TRUE(slow.closedWithin(3000, &got));
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  Client silent(port_);  // a new connection that never sends
  EXPECT_TRUE(silent.closedWithin(3000, &got));
  EXPECT_EQ(got, "");

  Client kept(port_);
  kept.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.readUntil("fine").find("fine"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // idle, but within its 2 s
  kept.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.readUntil("fine").find("fine"), std::string::npos);
  EXPECT_FALSE(kept.closedWithin(1200));
  EXPECT_TRUE(kept.closedWithin(3000, &got));
  EXPECT_EQ(got, "");

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  log::Flush();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("请求头 1 秒内未发完 1 个"), std::string::npos) << log;
  EXPECT_NE(log.find("空闲超过 2 秒 1 个"), std::string::npos) << log;
}

// A body that stops is cut after 1 s without a byte; one that keeps moving,
// however slowly, is read to its end (read by the server, or streamed to
// the handler).
TEST_F(TimeLimitTest, StalledBodiesEndSlowOnesGoOn) {
  for (const std::string route : {"POST /echo", "PUT /stream"}) {
    Client stalled(port_);
    stalled.send(route + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    std::string got;
    EXPECT_TRUE(stalled.closedWithin(4000, &got)) << route;

    Client slow(port_);
    slow.send(route + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    for (char ch : std::string("abcdefghij")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 3 s in all, 0.3 s between bytes
      slow.send(std::string(1, ch));
    }
    const std::string want = route == "POST /echo" ? "got 10" : checksum("abcdefghij");
    EXPECT_NE(slow.readUntil(want).find(want), std::string::npos) << route;
  }
}

// Heads over 16 KiB are refused 431, request lines over 8 KiB 414 (as soon
// as the line is seen to be too long); just under both is served.
TEST_F(ServerTest, OversizedHeadsAndRequestLines) {
  const std::string line_ok = "GET /ok?" + std::string(8192 - 17, 'q') + " HTTP/1.1";  // 8192 bytes
  ASSERT_EQ(line_ok.size(), 8192u);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {line_ok + "\r\nHost: x\r\nX-Pad: " + std::string(16384 - 8192 - 30, 'p') + "\r\n\r\n", "HTTP/1.1 200"},
      {"GET /ok?" + std::string(8192 - 16, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"GET /ok?" + std::string(9000, 'q'), "HTTP/1.1 414"},  // the rest of the line never comes
      {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16384, 'p') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    c.send(tc.request);
    std::string r = c.readUntil("\r\n\r\n");
    EXPECT_EQ(r.rfind(tc.status, 0), 0u) << tc.status << " got: " << r.substr(0, 80);
  }
}

class ConnectionLimitTest : public ServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.max_connections = 3;
    return o;
  }
};

// At the limit nothing more is accepted: the fourth caller waits in the
// backlog until one of the three goes, and is then served.
TEST_F(ConnectionLimitTest, AcceptingStopsAtTheLimitUntilOneCloses) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(held.back()->readUntil("fine").find("fine"), std::string::npos);
  }
  Client waiting(port_);
  waiting.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_FALSE(waiting.closedWithin(500, &got));
  EXPECT_EQ(got, "");
  held.pop_back();
  EXPECT_NE(waiting.readUntil("fine").find("fine"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::http
