// Clients that hold connections without finishing their requests: they
// must not starve anyone else, and the server lets go of them in time.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class SlowClientsTest : public E2ETest {
 protected:
  void SetUp() override {
    // This process holds every one of the slow connections.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_GE(rl.rlim_cur, 2200u) << "the hard open-files limit is too low for this test";
    ASSERT_TRUE(server_.Start(server_.DefaultConfig()));
  }
};

// 2,000 connections each send half a request head and stop. A normal client
// is still served at once, and 35 s later (heads must be complete within
// 30 s of their first byte) every one of them has been closed, unanswered.
TEST_F(SlowClientsTest, HalfSentHeadsDoNotStarveOthersAndAreClosed) {
  constexpr int kSlow = 2000;
  std::vector<std::unique_ptr<Connection>> slow;
  slow.reserve(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<Connection>(server_.port());
    ASSERT_TRUE(c->ok()) << "connection " << i;
    ASSERT_TRUE(c->SendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "));
    slow.push_back(std::move(c));
  }
  const auto sent = std::chrono::steady_clock::now();

  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Connection fresh(server_.port());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.Do("GET", "/health").status, 200);
    took.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], std::chrono::milliseconds(100))
      << "median of 5: " << std::chrono::duration_cast<std::chrono::milliseconds>(took[2]).count() << " ms";

  std::this_thread::sleep_until(sent + std::chrono::seconds(35));
  int open = 0, answered = 0;
  for (auto& c : slow) {
    pollfd p{c->fd(), POLLIN, 0};
    char byte;
    const bool readable = ::poll(&p, 1, 0) == 1;
    const ssize_t n = readable ? ::recv(c->fd(), &byte, 1, MSG_DONTWAIT) : -1;
    if (n > 0) ++answered;
    if (!readable || n > 0) ++open;
  }
  EXPECT_EQ(open, 0) << "connections still open after 35 s";
  EXPECT_EQ(answered, 0) << "connections closed with an answer";
  EXPECT_EQ(server_.Get("/health").status, 200);
}

}  // namespace
}  // namespace e2e
