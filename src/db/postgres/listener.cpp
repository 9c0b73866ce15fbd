/*
 * Keeps a thread on one connection that has issued LISTEN and hands each notification's payload to
 * a callback. run() connects, reports live, then alternates between waiting on the socket and
 * draining notifications; when the connection fails it reports that, pauses and connects again.
 * The destructor cuts a wait short by setting stop_ and writing to a pipe that wait() polls beside
 * the socket.
 */
#include "db/postgres/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "db/postgres/pg.h"
#include "util/log.h"

namespace kestrum::db::pg {
namespace {

// A quiet connection is asked whether it still stands this often, so that
// a server gone without a word is noticed.
constexpr int kProbeMs = 10'000;
// Between attempts to connect again.
constexpr int kRetryMs = 1'000;

}  // namespace

Listener::Listener(std::string url, std::string channel, Told told, Live live)
    : url_(std::move(url)), channel_(std::move(channel)), told_(std::move(told)), live_(std::move(live)) {
  if (::pipe(wake_) == 0) {
    for (int fd : wake_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  } else {
    // poll() skips a negative descriptor, so without a pipe the thread notices stop_ only when its
    // current wait ends, up to kProbeMs later.
    wake_[0] = wake_[1] = -1;
  }
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  stop_.store(true);
  if (wake_[1] >= 0) {
    const char b = 0;
    ssize_t n;
    do n = ::write(wake_[1], &b, 1);
    while (n < 0 && errno == EINTR);
  }
  // Joined before the pipe is closed, because the thread polls wake_[0] until it ends.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool Listener::wait(int fd, int ms, bool* readable) {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
  if (stop_.load()) return true;
  if (readable) *readable = n > 0 && fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  return false;
}

void Listener::run() {
  bool said_lost = false;
  while (!stop_.load()) {
    auto opened = Conn::Open(url_, true);
    Error err = opened.error;
    if (!err) err = opened.value->Exec(("LISTEN " + channel_).c_str());
    if (err) {
      if (!said_lost) log::Printf("[db] 无法接收 {} 通知: {}", channel_, err.message());
      said_lost = true;
      if (wait(-1, kRetryMs, nullptr)) return;
      continue;
    }
    said_lost = false;
    PGconn* conn = opened.value->handle();
    live_(true);
    for (;;) {
      bool readable = false;
      if (wait(pq::PQsocket(conn), kProbeMs, &readable)) {
        live_(false);
        return;
      }
      bool ok = true;
      if (readable) {
        ok = pq::PQconsumeInput(conn) == 1;
      } else {
        ok = !opened.value->Exec("SELECT 1");  // quiet: is it still there?
      }
      // Drained after the probe too: Exec may have read notifications off the socket, and poll()
      // would not report those again.
      while (PGnotify* n = pq::PQnotifies(conn)) {
        told_(n->extra ? n->extra : "");
        pq::PQfreemem(n);
      }
      if (!ok || opened.value->broken()) break;
    }
    live_(false);
    log::Printf("[db] {} 通知的连接断开, 重新连接", channel_);
    if (wait(-1, kRetryMs, nullptr)) return;
  }
}

}  // namespace kestrum::db::pg
