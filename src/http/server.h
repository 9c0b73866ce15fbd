#pragma once
// The HTTP/1.1 server. One io thread per core runs the connections as
// coroutines. A route's chain runs on the io thread that read the request
// when the route table marks it inline (it cannot wait long), and on a
// bounded worker pool otherwise (SQLite writes and scans, bcrypt, disk
// writes, child processes). Bodies are read by the io threads: no pool
// thread ever waits for a client. Checks that need only the head (gates,
// unknown routes, body limits, a route's body opener) answer before the
// body is read. Routes that take their body as it arrives get it in bounded
// slices on the pool, so such a body is never held whole in memory.

#include <chrono>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/result.h"

namespace kestrum::http {

struct ServerOptions {
  int io_threads = 0;  // 0: one per core
  int worker_threads = 16;
  // A request head over head_limit bytes is answered 431, a request line
  // over request_line_limit bytes 414; either way the connection ends.
  size_t head_limit = 16 * 1024;
  size_t request_line_limit = 8 * 1024;
  int backlog = 4096;
  // At this many open connections the server stops accepting (the kernel's
  // backlog holds the callers) until one of them closes.
  int max_connections = 4096;
  // A request head must be complete within this time of its first byte; a
  // new connection's first head within this time of the accept. Otherwise
  // the connection is closed without an answer.
  std::chrono::seconds head_timeout{30};
  // A keep-alive connection may idle this long between requests.
  std::chrono::seconds idle_timeout{120};
  // A request body that brings no byte for this long ends its connection;
  // every byte that arrives restarts the clock, so slow bodies go on.
  std::chrono::seconds body_timeout{60};
  // Each write of an answer must make progress within this time; the
  // deadline is refreshed as data moves, so long transfers are not cut.
  std::chrono::seconds io_timeout{120};
  // Connections closed for their time limits are summed up in one log line
  // per interval at most; so is the note that the connection limit holds.
  std::chrono::seconds report_interval{60};
};

class Server {
 public:
  // The engine must outlive the server.
  Server(const Engine& engine, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port and serves until the process ends. Returns only with an
  // error, such as "listen tcp 0.0.0.0:8080: bind: Address already in use".
  // Sets SIGPIPE to be ignored for the process: a write to a closed
  // connection fails with EPIPE instead.
  Error ListenAndServe(const std::string& host, int port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer for a request that carries a body too large for its route is
// sent with the connection closed; the server then drains what the client is
// still sending for a short while so that the answer is not lost to a reset.

}  // namespace kestrum::http
