#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::util {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, Outcomes) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string error;  // "" = success
  } cases[] = {
      {"/bin/true", {}, ""},
      {"/bin/false", {}, "exit status 1"},
      {"/bin/sh", {"-c", "exit 3"}, "exit status 3"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"/nonexistent/tool", {}, "posix_spawn /nonexistent/tool: No such file or directory"},
      {"/", {}, "posix_spawn /: Permission denied"},
      // Arguments arrive verbatim: no shell splits or expands them.
      {"/bin/sh", {"-c", "[ \"$1\" = 'a b;$HOME*' ] && [ $# = 1 ]", "sh", "a b;$HOME*"}, ""},
      // Standard input is the null device: read sees end of file at once.
      {"/bin/sh", {"-c", "if read x; then exit 1; fi"}, ""},
  };
  for (const auto& c : cases) {
    Error err = RunProcess(c.path, c.args, 10s);
    EXPECT_EQ(err.message(), c.error) << c.path << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(bool(err), !c.error.empty());
  }
}

TEST(RunProcess, OutputIsDiscarded) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Error err = RunProcess("/bin/sh", {"-c", "echo to-stdout; echo to-stderr >&2"}, 10s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(err) << err.message();
}

// The address-space limit is in force in the program itself, and an
// allocation beyond it fails there; without a limit the child inherits ours.
// Descriptors the caller holds without O_CLOEXEC do not reach the child.
TEST(RunProcess, LimitsAndDescriptorsOfTheChild) {
  const ProcessLimits gib{uint64_t{1} << 30};
  EXPECT_FALSE(RunProcess("/bin/sh", {"-c", "[ \"$(ulimit -v)\" = 1048576 ]"}, 10s, gib));
  EXPECT_FALSE(RunProcess("/bin/sh", {"-c", "[ \"$(ulimit -v)\" = unlimited ]"}, 10s));
  // 2 GiB asked of a child allowed 1 GiB: the allocation fails, the program
  // ends with an error of its own instead of growing.
  EXPECT_EQ(RunProcess("/usr/bin/python3", {"-c", "b = bytearray(2 << 30)"}, 30s, gib).message(), "exit status 1");

  const int fd = ::dup(1);  // no O_CLOEXEC
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RunProcess("/bin/sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ]"}, 10s).message(),
            "exit status 1");
  ::close(fd);
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(RunProcess, DeadlineKillsTheChildAndWhatItStarted) {
  char dir[] = "/tmp/kestrum-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pidfile = std::string(dir) + "/pid";
  auto start = std::chrono::steady_clock::now();
  Error err = RunProcess("/bin/sh", {"-c", "sleep 5 & echo $! > \"$1\"; wait", "sh", pidfile}, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_LT(took, 3s);  // generous: the point is it did not wait for sleep
  EXPECT_GE(took, 200ms);

  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
  std::remove(pidfile.c_str());
  ::rmdir(dir);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcess("/bin/sleep", {"5"}, 200ms).message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Many threads at once each get their own child's outcome, and every child
// is reaped.
TEST(RunProcess, ConcurrentCallsAndNoZombies) {
  constexpr int kThreads = 16;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &got] {
      if (i == 0) {
        got[i] = RunProcess("/bin/sleep", {"5"}, 100ms).message();
      } else {
        got[i] = RunProcess("/bin/sh", {"-c", "sleep 0.0$1; exit $1", "sh", std::to_string(i % 4)}, 10s).message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0], "signal: killed");
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(got[i], i % 4 == 0 ? "" : "exit status " + std::to_string(i % 4)) << i;
  }
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left, zombie or alive
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestrum::util
