#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestrum::util {
namespace {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return ::strerror_r(err, buf, sizeof buf);
#else
  if (::strerror_r(err, buf, sizeof buf) != 0) return "errno " + std::to_string(err);
  return buf;
#endif
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = sig == SIGKILL ? "Killed" : ::strsignal(sig);
    std::string text = d ? d : "signal " + std::to_string(sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

// The descriptors the child works with, made by the parent before the
// fork at 10 or above (so that none of them is 0, 1 or 2, whatever the
// service's own standard streams are): /dev/null, and the write end of a
// pipe through which a failed exec reports its errno.
struct ChildFds {
  int devnull = -1;
  int report_read = -1;
  int report_write = -1;
  ~ChildFds() {
    for (int fd : {devnull, report_read, report_write})
      if (fd >= 0) ::close(fd);
  }
};

int highFd(int fd) {
  if (fd < 0) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void startChild(const std::string& path, char* const* argv, const ChildFds& fds,
                             const ProcessLimits& limits) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::setpgid(0, 0);  // a group of its own, so the deadline kills what it starts too
  int err = 0;
  for (int fd : {0, 1, 2})
    if (::dup2(fds.devnull, fd) < 0) err = errno;
  // The report pipe moves to 3 and everything above it goes: sockets and
  // files the service holds without O_CLOEXEC stay out of the tool.
  if (::dup2(fds.report_write, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) _exit(127);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
  {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  if (err == 0 && limits.address_space > 0) {
    rlimit rl{static_cast<rlim_t>(limits.address_space), static_cast<rlim_t>(limits.address_space)};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) err = errno;
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (err == 0) {
    ::execve(path.c_str(), argv, environ);
    err = errno;
  }
  (void)!::write(3, &err, sizeof err);
  _exit(127);
}

}  // namespace

Error RunProcess(const std::string& path, const std::vector<std::string>& args,
                 std::chrono::steady_clock::time_point deadline, const ProcessLimits& limits) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn: the limits must be set in the
  // child before the program starts, which posix_spawn cannot do.
  ChildFds fds;
  fds.devnull = highFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (fds.devnull < 0) return Error("posix_spawn " + path + ": " + errnoText(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("posix_spawn " + path + ": " + errnoText(errno));
  fds.report_read = highFd(report[0]);
  fds.report_write = highFd(report[1]);
  if (fds.report_read < 0 || fds.report_write < 0) return Error("posix_spawn " + path + ": " + errnoText(errno));

  // No signal handler of the service may run in the child before it has
  // put every disposition back to the default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) startChild(path, argv.data(), fds, limits);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Error("posix_spawn " + path + ": " + errnoText(fork_errno));

  // The pipe closes on a successful exec; an errno arrives otherwise.
  ::close(fds.report_write);
  fds.report_write = -1;
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(fds.report_read, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("posix_spawn " + path + ": " + errnoText(child_errno));
  }

  // Poll for this child only; the sleep grows to 10 ms so short runs end
  // quickly and long ones cost little.
  auto nap = std::chrono::milliseconds(1);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error("waitpid: " + errnoText(errno));  // e.g. SIGCHLD ignored
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case the group is gone but the child is not
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Error(statusText(status));
}

}  // namespace kestrum::util
