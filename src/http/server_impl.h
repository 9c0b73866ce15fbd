#pragma once
// The server's insides, shared by its files: server.cpp (accepting,
// reading requests, the pool) and response_write.cpp (writing answers).
// Internal to http/.

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <array>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "http/head.h"
#include "http/server.h"
#include "util/log.h"

namespace kestrum::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);


namespace detail {


inline constexpr size_t kSlice = 256 * 1024;
// A body taken by its route's sink reaches the pool in slices of at most
// this many bytes: what one connection's body holds in memory at a time.
inline constexpr size_t kSinkSlice = 256 * 1024;
// An in-memory body's first room; it then doubles as bytes arrive, up to
// what was declared.
inline constexpr size_t kFirstBodyRoom = 64 * 1024;
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The Date header, formatted once per second per thread.
inline const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&now, &tm);
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    last = now;
  }
  return text;
}

inline int coresAvailable() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// One connection: its socket and read buffer, the peer's address, and the
// deadline of whatever the connection waits for now. A watchdog timer
// closes the socket once the deadline has passed; moving the deadline is a
// clock read, so refreshing it as data moves costs nothing. Everything here
// is touched only by the connection's own io thread (the watchdog leaves the
// connection alone while its request runs on the pool).
// What a connection waits for, so that a deadline that passes is counted
// under the right heading.
enum class Waiting { kHead, kIdle, kBody, kWrite, kLinger };

// Open connections, counted up by the accept loop and down as each
// connection goes; the accept loop looks at the count while it waits at the
// limit, so nothing here points back at it.
struct ConnectionCount {
  std::atomic<int> open{0};
  void closed() { open.fetch_sub(1, std::memory_order_acq_rel); }
};

struct Conn {
  Conn(tcp::socket s, ConnectionCount& c) : socket(std::move(s)), watchdog(socket.get_executor()), count(c) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Conn() { count.closed(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // The watchdog looks at least this often, so a deadline moved nearer is
  // kept within this much; nearer ones still wake it at once.
  static constexpr std::chrono::seconds kTick{5};
  void arm(std::chrono::steady_clock::duration d, Waiting w) {
    deadline = std::chrono::steady_clock::now() + d;
    waiting = w;
    if (d < kTick) watchdog.cancel();
  }

  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string remote;
  std::string head;  // the answer's head, serialised here and reused
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Waiting waiting = Waiting::kHead;
  bool on_pool = false;
  bool closed = false;
  asio::steady_timer watchdog;
  ConnectionCount& count;
};

using Parser = HeadParser;

// Connections closed because a time limit passed, summed up per interval.
struct TimeoutTally {
  std::atomic<int64_t> head{0};
  std::atomic<int64_t> idle{0};
  std::atomic<int64_t> body{0};  // body stalls, on the io threads and the pool
  std::atomic<int64_t> write{0};
};

inline Error writeSlice(BodySink& sink, std::string_view bytes) {
  try {
    return sink.Write(bytes);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// What to do with the connection after a step. kAnswered: the request was
// answered (in its Response) before its body was read.
enum class Next { kGo, kClose, kLinger, kAnswered };


}  // namespace detail

using namespace detail;  // NOLINT: the server's own helpers


struct Server::Impl {
  Impl(const Engine& e, ServerOptions o) : engine(e), opts(o), pool(0) {
    const int n = o.io_threads > 0 ? o.io_threads : coresAvailable();
    // One io_context per thread: a connection lives on one thread for good,
    // so its coroutine, its watchdog and its handlers never need a strand.
    for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  const Engine& engine;
  ServerOptions opts;
  HeadLimits head_limits{opts.head_limit, opts.request_line_limit};
  // Before the contexts and the pool: connections destroyed with them still
  // count themselves out.
  ConnectionCount connections;
  TimeoutTally timeouts;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // The worker pool's threads are started as work needs them, up to
  // opts.worker_threads, and then kept: an idle server holds none.
  asio::thread_pool pool;
  std::mutex workers_mu;
  std::vector<std::thread> workers;  // guarded by workers_mu
  std::atomic<int> pool_busy{0};     // pool work posted and not yet finished
  void growPool(int busy);
  // ListenAndServe runs the contexts while serving; the destructor waits
  // for it to stop.
  std::mutex mu;
  std::condition_variable idle;
  bool serving = false;
  bool stopping = false;

  awaitable<void> acceptLoop(tcp::acceptor acceptor);
  awaitable<void> report();
  awaitable<void> session(std::shared_ptr<Conn> conn);
  awaitable<void> watch(std::shared_ptr<Conn> conn);

  // The steps of one request on a connection, in order.
  awaitable<Next> readHead(Conn& conn, Parser& parser, bool first);
  awaitable<Next> answerRedirect(Conn& conn, const RouteMatch& match, const Request& req, unsigned version,
                                 bool keep, bool has_body);
  awaitable<Next> readBody(Conn& conn, Parser& parser, const RouteMatch& match, Request& req, Response& res,
                           unsigned version);
  awaitable<Next> readIntoMemory(Conn& conn, Parser& parser, int64_t limit, Request& req);
  awaitable<Next> readIntoSink(Conn& conn, Parser& parser, int64_t limit, Request& req);
  awaitable<void> dispatch(Conn& conn, const RouteMatch& match, Request& req, Response& res);
  template <class F>
  awaitable<void> onPool(Conn& conn, F&& work);
  awaitable<bool> answer(Conn& conn, Response& res, unsigned version, bool keep);

  awaitable<bool> hold(Conn& conn, std::chrono::milliseconds delay);
  awaitable<bool> writeSimple(Conn& conn, int status, unsigned version, bool keep, std::string content_type,
                              std::string body, const Headers* extra = nullptr);
  awaitable<bool> writeResponse(Conn& conn, Response& res, unsigned version, bool keep);
  awaitable<bool> sendFileRange(Conn& conn, int fd, int64_t offset, int64_t length);
  awaitable<void> lingeringClose(Conn& conn);
  static void close(Conn& conn);
};

}  // namespace kestrum::http
