#include "auth/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrum::auth {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

class ThrottleTest : public ::testing::Test {
 protected:
  SignInThrottle::Clock::time_point now_{};
  SignInThrottle throttle_{[this] { return now_; }};

  void fail(int times, const char* name = "alice", const char* addr = "10.0.0.1") {
    for (int i = 0; i < times; ++i) throttle_.Failed(name, addr);
  }
  ms delay(const char* name = "alice", const char* addr = "10.0.0.1") { return throttle_.Delay(name, addr); }
};

TEST_F(ThrottleTest, TenFailuresAreFreeThenTheDelayDoublesUpToItsCap) {
  const ms want[] = {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms,  // attempts 1-10
                     250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(delay(), want[i]) << "attempt " << i + 1;
    fail(1);
    now_ += 1s;
  }
  fail(5000);
  EXPECT_EQ(delay(), 4000ms);
}

TEST_F(ThrottleTest, OnlyTheSameNameFromTheSameAddressIsSlowed) {
  fail(12);
  EXPECT_EQ(delay(), 1000ms);
  EXPECT_EQ(delay("bob"), 0ms);
  EXPECT_EQ(delay("alice", "10.0.0.2"), 0ms);
  EXPECT_EQ(delay("Alice"), 0ms);
  // Name and address are kept apart: the same bytes split elsewhere are another pair.
  fail(12, "x", "ab");
  EXPECT_EQ(delay("bx", "a"), 0ms);
}

TEST_F(ThrottleTest, ASuccessEndsTheRun) {
  fail(12);
  throttle_.Succeeded("alice", "10.0.0.1");
  EXPECT_EQ(delay(), 0ms);
  fail(10);  // counted from zero again
  EXPECT_EQ(delay(), 250ms);
  throttle_.Succeeded("bob", "10.0.0.1");  // another pair's success changes nothing
  EXPECT_EQ(delay(), 250ms);
}

TEST_F(ThrottleTest, TheWindow) {
  // Ten failures spread over more than the window do not count.
  fail(9);
  now_ += 15min;
  fail(1);
  EXPECT_EQ(delay(), 0ms);
  fail(9);
  EXPECT_EQ(delay(), 250ms);

  // A run that counts lasts while failures keep coming ...
  now_ += 14min;
  fail(1);
  now_ += 14min;
  EXPECT_EQ(delay(), 500ms);
  // ... and ends after the window without one.
  now_ += 1min;
  EXPECT_EQ(delay(), 0ms);
  fail(1);
  EXPECT_EQ(delay(), 0ms);
}

TEST_F(ThrottleTest, TheTableIsBoundedAndDropsTheOldestPair) {
  SignInThrottle small([this] { return now_; }, 3);
  for (const char* name : {"a", "b", "c"}) {
    for (int i = 0; i < 10; ++i) small.Failed(name, "addr");
    now_ += 1s;
  }
  small.Failed("a", "addr");  // a is now the most recent
  small.Failed("d", "addr");  // drops b
  EXPECT_EQ(small.Delay("a", "addr"), 500ms);
  EXPECT_EQ(small.Delay("b", "addr"), 0ms);
  EXPECT_EQ(small.Delay("c", "addr"), 250ms);
  EXPECT_EQ(small.Delay("d", "addr"), 0ms);
}

TEST_F(ThrottleTest, ConcurrentFailuresAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string addr = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 11; ++i) throttle_.Failed("alice", addr);
      for (int i = 0; i < 100; ++i) throttle_.Failed("x" + std::to_string(i), addr);
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(delay("alice", ("10.0.0." + std::to_string(t)).c_str()), 500ms);
}

}  // namespace
}  // namespace kestrum::auth
