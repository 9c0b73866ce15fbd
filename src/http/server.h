#pragma once
// The HTTP/1.1 server. One io thread per core runs the connections as
// coroutines. A route's chain runs on the io thread that read the request
// when the route table marks it inline (it cannot wait long), and on a
// bounded worker pool otherwise (SQLite writes and scans, bcrypt, disk
// writes, child processes). Routes that stream their body read it on the
// pool as it arrives, so a body is never held whole in memory.

#include <chrono>
#include <memory>
#include <string>

#include "http/router.h"
#include "util/result.h"

namespace kestrum::http {

struct ServerOptions {
  int io_threads = 0;  // 0: one per core
  int worker_threads = 16;
  size_t header_limit = 8 * 1024;  // larger headers are answered 431
  int backlog = 4096;
  // A keep-alive connection may idle this long between requests.
  std::chrono::seconds idle_timeout{300};
  // Each read or write must make progress within this time; the deadline is
  // refreshed as data moves, so long transfers are not cut.
  std::chrono::seconds io_timeout{120};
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
