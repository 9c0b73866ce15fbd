#include "http/server.h"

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
#include "util/log.h"

namespace kestrum::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr size_t kSlice = 256 * 1024;
// A body taken by its route's sink reaches the pool in slices of at most
// this many bytes: what one connection's body holds in memory at a time.
constexpr size_t kSinkSlice = 256 * 1024;
// An in-memory body's first room; it then doubles as bytes arrive, up to
// what was declared.
constexpr size_t kFirstBodyRoom = 64 * 1024;
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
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

int coresAvailable() {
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

Error writeSlice(BodySink& sink, std::string_view bytes) {
  try {
    return sink.Write(bytes);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// What to do with the connection after a step. kAnswered: the request was
// answered (in its Response) before its body was read.
enum class Next { kGo, kClose, kLinger, kAnswered };

}  // namespace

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

Server::Server(const Engine& engine, ServerOptions opts) : impl_(std::make_unique<Impl>(engine, opts)) {}

Server::~Server() {
  // Stop serving, then wait until ListenAndServe has left the io contexts:
  // they must not be destroyed while a thread still runs them.
  std::unique_lock lock(impl_->mu);
  impl_->stopping = true;
  for (auto& c : impl_->contexts) c->stop();
  impl_->idle.wait(lock, [this] { return !impl_->serving; });
  lock.unlock();
  impl_->pool.stop();
  {
    std::lock_guard workers_lock(impl_->workers_mu);
    for (auto& t : impl_->workers) t.join();
  }
  impl_->pool.join();
}

// Called with the number of pool jobs including the one about to be
// posted: one more thread while every started one has a job.
void Server::Impl::growPool(int busy) {
  std::lock_guard lock(workers_mu);
  const size_t limit = static_cast<size_t>(std::max(1, opts.worker_threads));
  if (static_cast<size_t>(busy) > workers.size() && workers.size() < limit) {
    workers.emplace_back([this] { pool.attach(); });
  }
}

Error Server::ListenAndServe(const std::string& host, int port) {
  // A peer that goes away while sendfile writes must cost its connection
  // (EPIPE), not the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string addr = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  tcp::endpoint ep;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(*impl_->contexts[0]);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) return Error("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    ep = results.begin()->endpoint();
  }
  if (port < 0 || port > 65535) return Error("listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port");

  tcp::acceptor acceptor(*impl_->contexts[0]);
  acceptor.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + addr + ": socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error("listen tcp " + addr + ": bind: " + ec.message());
  acceptor.listen(impl_->opts.backlog, ec);
  if (ec) return Error("listen tcp " + addr + ": listen: " + ec.message());

  asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(std::move(acceptor)), asio::detached);
  asio::co_spawn(*impl_->contexts[0], impl_->report(), asio::detached);

  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return Error("http: server closed");
    impl_->serving = true;
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([ctx = impl_->contexts[i].get()] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  impl_->contexts[0]->run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->idle.notify_all();
  return Error("http: server closed");
}

awaitable<void> Server::Impl::acceptLoop(tcp::acceptor acceptor) {
  // While at the limit the loop looks again this often: a connection that
  // closes makes room for the next caller within this time.
  constexpr auto kRecheck = std::chrono::milliseconds(20);
  const int limit = std::max(1, opts.max_connections);
  asio::steady_timer gate(acceptor.get_executor());
  auto last_note = std::chrono::steady_clock::now() - opts.report_interval;
  size_t next = 0;
  for (;;) {
    // At the limit, accept nothing until a connection closes; the callers
    // wait in the kernel's backlog meanwhile.
    while (connections.open.load(std::memory_order_acquire) >= limit) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_note >= opts.report_interval) {
        log::Printf("[http] 连接数已达上限 {}，暂停接受新连接，直到有连接关闭", limit);
        last_note = now;
      }
      gate.expires_after(kRecheck);
      auto [gec] = co_await gate.async_wait(use_nothrow);
      if (gec) co_return;
    }
    // New connections go to the io threads in turn.
    asio::io_context& ctx = *contexts[next++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(ctx, use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off briefly rather than spin.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    connections.open.fetch_add(1, std::memory_order_acq_rel);
    auto conn = std::make_shared<Conn>(std::move(socket), connections);
    conn->arm(opts.head_timeout, Waiting::kHead);
    asio::co_spawn(ctx, watch(conn), asio::detached);
    asio::co_spawn(ctx, session(conn), asio::detached);
  }
}

// One line per interval at most, and none when nothing was closed.
awaitable<void> Server::Impl::report() {
  asio::steady_timer t(*contexts[0]);
  for (;;) {
    t.expires_after(opts.report_interval);
    auto [ec] = co_await t.async_wait(use_nothrow);
    if (ec) co_return;
    const int64_t head = timeouts.head.exchange(0), idle = timeouts.idle.exchange(0),
                  body = timeouts.body.exchange(0), write = timeouts.write.exchange(0);
    if (head + idle + body + write == 0) continue;
    log::Printf("[http] 最近 {} 秒因超时关闭连接: 请求头 {} 秒内未发完 {} 个，空闲超过 {} 秒 {} 个，"
                "请求体 {} 秒无数据 {} 个，响应 {} 秒写不出 {} 个",
                opts.report_interval.count(), opts.head_timeout.count(), head, opts.idle_timeout.count(), idle,
                opts.body_timeout.count(), body, opts.io_timeout.count(), write);
  }
}

// Closes the connection once its deadline has passed. Sleeps until the
// deadline as it stands; one that moved on meanwhile is waited for anew.
awaitable<void> Server::Impl::watch(std::shared_ptr<Conn> conn) {
  while (!conn->closed) {
    conn->watchdog.expires_at(std::min(conn->deadline, std::chrono::steady_clock::now() + Conn::kTick));
    auto [ec] = co_await conn->watchdog.async_wait(use_nothrow);
    if (conn->closed) co_return;
    if (!conn->on_pool && std::chrono::steady_clock::now() >= conn->deadline) {
      switch (conn->waiting) {
        case Waiting::kHead: timeouts.head.fetch_add(1, std::memory_order_relaxed); break;
        case Waiting::kIdle: timeouts.idle.fetch_add(1, std::memory_order_relaxed); break;
        case Waiting::kBody: timeouts.body.fetch_add(1, std::memory_order_relaxed); break;
        case Waiting::kWrite: timeouts.write.fetch_add(1, std::memory_order_relaxed); break;
        case Waiting::kLinger: break;  // the drain after a refusal ends this way
      }
      close(*conn);
      co_return;
    }
    if (ec && ec != asio::error::operation_aborted) co_return;
  }
}

void Server::Impl::close(Conn& conn) {
  if (conn.closed) return;
  conn.closed = true;
  boost::system::error_code ignored;
  conn.socket.close(ignored);
  conn.watchdog.cancel();
}

awaitable<void> Server::Impl::session(std::shared_ptr<Conn> self) {
  Conn& conn = *self;
  for (bool first = true;; first = false) {
    Parser parser;
    PrepareHeadParser(parser, head_limits);
    Next next = co_await readHead(conn, parser, first);
    if (next == Next::kClose) break;

    auto& head = parser.get();
    const unsigned version = head.version();
    bool keep = head.keep_alive();
    Request req;
    if (!ToRequest(parser, conn.remote, req)) {
      co_await writeSimple(conn, 400, version, false, kTextPlain, "400 Bad Request");
      co_await lingeringClose(conn);
      break;
    }

    const RouteMatch match = engine.Match(req.method, req.path);
    const bool has_body = head.has_content_length() ? parser.content_length().value_or(0) > 0 : head.chunked();
    if (match.kind == RouteMatch::kRedirect) {
      next = co_await answerRedirect(conn, match, req, version, keep, has_body);
      if (next == Next::kGo) continue;
      co_await lingeringClose(conn);
      break;
    }

    // Whatever needs only the head is settled before any body is read: the
    // gates (the token guard), an unknown route, the body limit, the route's
    // own look at the head. A refusal is answered at once; its body is
    // never read, so the connection ends.
    Response res;
    bool admitted = false;
    try {
      admitted = engine.Admit(match, req, res);
    } catch (const std::exception& e) {
      log::Printf("[Recovery] failure in a gate: {}", e.what());
      res = Response{};
      res.status = 500;
    } catch (...) {
      log::Printf("[Recovery] failure in a gate");
      res = Response{};
      res.status = 500;
    }
    if (admitted && match.kind == RouteMatch::kNotFound && has_body) {
      co_await dispatch(conn, match, req, res);
      admitted = false;
    }
    next = Next::kAnswered;
    if (admitted) next = co_await readBody(conn, parser, match, req, res, version);
    if (next == Next::kAnswered) {
      if (!co_await answer(conn, res, version, keep && !has_body)) break;
      if (keep && !has_body) continue;
      if (has_body) co_await lingeringClose(conn);
      break;
    }
    // A body that broke off still reaches its sink's handler, which cleans
    // up and logs; the answer goes nowhere.
    if (next == Next::kClose && !req.body_sink) break;

    co_await dispatch(conn, match, req, res);
    if (next == Next::kClose) break;
    if (next == Next::kLinger || req.body_too_large || res.close) keep = false;

    if (!co_await answer(conn, res, version, keep)) break;
    if (keep) continue;
    if (next == Next::kLinger || req.body_too_large) {
      co_await lingeringClose(conn);
    } else {
      boost::system::error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    break;
  }
  close(conn);
}

// Reads the next request head. Before its first byte the connection idles
// (a new one waits head_timeout for it, a kept-alive one idle_timeout); from
// the first byte on the whole head must arrive within head_timeout. Heads
// over their limits are answered 431 or 414, malformed ones 400; either way
// the connection ends. A deadline that passes closes it without a word.
awaitable<Next> Server::Impl::readHead(Conn& conn, Parser& parser, bool first) {
  bool started = conn.buffer.size() > 0;
  if (started) conn.arm(opts.head_timeout, Waiting::kHead);
  else if (!first) conn.arm(opts.idle_timeout, Waiting::kIdle);
  for (;;) {
    if (conn.buffer.size() > 0) {
      const auto data = conn.buffer.data();
      const HeadStep step =
          FeedHead(parser, std::string_view(static_cast<const char*>(data.data()), data.size()), head_limits);
      conn.buffer.consume(step.used);
      switch (step.state) {
        case HeadState::kNeedMore:
          break;
        case HeadState::kDone:
          co_return Next::kGo;
        case HeadState::kTooLarge:
          co_await writeSimple(conn, 431, 11, false, kTextPlain, "431 Request Header Fields Too Large");
          co_await lingeringClose(conn);
          co_return Next::kClose;
        case HeadState::kLineTooLong:
          co_await writeSimple(conn, 414, 11, false, kTextPlain, "414 URI Too Long");
          co_await lingeringClose(conn);
          co_return Next::kClose;
        case HeadState::kBad:
          co_await writeSimple(conn, 400, 11, false, kTextPlain, "400 Bad Request");
          co_await lingeringClose(conn);
          co_return Next::kClose;
      }
    }
    auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(beast::read_size(conn.buffer, 65536)),
                                                        use_nothrow);
    if (ec) {
      boost::system::error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return Next::kClose;
    }
    conn.buffer.commit(n);
    if (!started && n > 0) {
      started = true;
      conn.arm(opts.head_timeout, Waiting::kHead);
    }
  }
}

// Trailing-slash redirects are answered before any middleware and are not
// logged. A request with a body is not read on: the connection ends.
awaitable<Next> Server::Impl::answerRedirect(Conn& conn, const RouteMatch& match, const Request& req,
                                             unsigned version, bool keep, bool has_body) {
  Headers loc;
  std::string to = match.redirect_to;
  if (!req.raw_query.empty()) to += "?" + req.raw_query;
  loc.Set("Location", to);
  const int code = req.method == "GET" ? 301 : 307;
  const bool sent = co_await writeSimple(conn, code, version, keep && !has_body, "text/html; charset=utf-8",
                                         "<a href=\"" + to + "\">" + (code == 301 ? "Moved Permanently" : "Temporary Redirect") +
                                             "</a>.\n\n",
                                         &loc);
  co_return sent && keep && !has_body ? Next::kGo : Next::kLinger;
}

// Reads the body through the route's limit: into Request::body, or, on a
// route that takes its body as it arrives, into the sink its opener gives
// (kAnswered when the opener refused). A body declared over the limit is
// not read (body_too_large). Memory grows with the bytes that arrived,
// never with the bytes declared.
awaitable<Next> Server::Impl::readBody(Conn& conn, Parser& parser, const RouteMatch& match, Request& req,
                                       Response& res, unsigned version) {
  const auto& head = parser.get();
  const bool has_body = head.has_content_length() ? parser.content_length().value_or(0) > 0 : head.chunked();
  const int64_t limit = match.body_limit;
  auto declared = parser.content_length();
  if (has_body && declared && *declared > static_cast<std::uint64_t>(limit)) {
    req.body_too_large = true;
    co_return Next::kGo;
  }
  if (match.open_body) {
    co_await onPool(conn, [&] { req.body_sink = engine.OpenBody(match, req, res); });
    if (!req.body_sink) co_return Next::kAnswered;
  }
  if (!has_body) co_return Next::kGo;
  if (EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
    conn.arm(opts.io_timeout, Waiting::kWrite);
    auto [cec, cn] = co_await bhttp::async_write(conn.socket, cont, use_nothrow);
    if (cec) co_return Next::kClose;
  }
  if (req.body_sink) co_return co_await readIntoSink(conn, parser, limit, req);
  co_return co_await readIntoMemory(conn, parser, limit, req);
}

awaitable<Next> Server::Impl::readIntoMemory(Conn& conn, Parser& parser, int64_t limit, Request& req) {
  if (auto declared = parser.content_length()) {
    // Straight into its string: whatever the connection's buffer already
    // holds, then reads as large as the socket has ready, the room doubling
    // as the body fills it.
    const size_t want = static_cast<size_t>(*declared);
    size_t have = std::min(want, conn.buffer.size());
    req.body.resize(std::max(have, std::min(want, kFirstBodyRoom)));
    asio::buffer_copy(asio::buffer(req.body.data(), have), conn.buffer.data());
    conn.buffer.consume(have);
    while (have < want) {
      if (have == req.body.size()) req.body.resize(std::min(want, 2 * have));
      conn.arm(opts.body_timeout, Waiting::kBody);
      auto [rec, rn] =
          co_await conn.socket.async_read_some(asio::buffer(req.body.data() + have, req.body.size() - have), use_nothrow);
      if (rec) co_return Next::kClose;
      have += rn;
    }
    co_return Next::kGo;
  }
  parser.body_limit(static_cast<std::uint64_t>(limit));
  conn.buffer.reserve(64 * 1024);
  while (!parser.is_done()) {
    conn.arm(opts.body_timeout, Waiting::kBody);
    auto [rec, rn] = co_await bhttp::async_read_some(conn.socket, conn.buffer, parser, use_nothrow);
    if (rec == bhttp::error::body_limit) {
      req.body_too_large = true;
      co_return Next::kGo;
    }
    if (rec) co_return Next::kClose;
  }
  req.body = std::move(parser.get().body());
  co_return Next::kGo;
}

// The io thread reads the body slice by slice; each slice goes to the sink
// on the pool. No thread waits for the client: a body that trickles in
// holds only its connection's coroutine and its slice. kClose when the
// client broke off (body_incomplete), kLinger when the sink failed and the
// rest was left unread.
awaitable<Next> Server::Impl::readIntoSink(Conn& conn, Parser& parser, int64_t limit, Request& req) {
  Error err;
  if (!parser.content_length()) {
    // Chunked transfer coding: read whole within the limit, then handed over.
    const Next next = co_await readIntoMemory(conn, parser, limit, req);
    if (next != Next::kGo || req.body_too_large) {
      req.body_sink.reset();
      if (next == Next::kClose) req.body_incomplete = true;
      co_return next;
    }
    co_await onPool(conn, [&] { err = writeSlice(*req.body_sink, req.body); });
    req.body.clear();
    co_return Next::kGo;
  }
  int64_t left = static_cast<int64_t>(*parser.content_length());
  std::unique_ptr<char[]> slice(new char[static_cast<size_t>(std::min<int64_t>(left, kSinkSlice))]);
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kSinkSlice));
    size_t have = std::min(want, conn.buffer.size());
    asio::buffer_copy(asio::buffer(slice.get(), have), conn.buffer.data());
    conn.buffer.consume(have);
    while (have < want) {
      conn.arm(opts.body_timeout, Waiting::kBody);
      auto [rec, rn] = co_await conn.socket.async_read_some(asio::buffer(slice.get() + have, want - have), use_nothrow);
      if (rec) {
        req.body_incomplete = true;
        co_return Next::kClose;
      }
      have += rn;
    }
    co_await onPool(conn, [&] { err = writeSlice(*req.body_sink, std::string_view(slice.get(), have)); });
    left -= static_cast<int64_t>(have);
    if (err) co_return left > 0 ? Next::kLinger : Next::kGo;
  }
  co_return Next::kGo;
}

// Runs the chain: inline routes here on the io thread, the others on the
// pool. Nothing thrown escapes unanswered.
awaitable<void> Server::Impl::dispatch(Conn& conn, const RouteMatch& match, Request& req, Response& res) {
  auto run = [&] {
    try {
      engine.Serve(match, req, res);
    } catch (const std::exception& e) {
      log::Printf("[Recovery] failure outside the handlers: {}", e.what());
      res = Response{};
      res.status = 500;
    } catch (...) {
      res = Response{};
      res.status = 500;
    }
  };
  if (match.exec == Exec::kInline) {
    run();
    co_return;
  }
  co_await onPool(conn, run);
}

// Runs work on the worker pool and resumes on the connection's io thread.
// Work must not throw.
template <class F>
awaitable<void> Server::Impl::onPool(Conn& conn, F&& work) {
  conn.on_pool = true;
  growPool(pool_busy.fetch_add(1, std::memory_order_acq_rel) + 1);
  co_await asio::co_spawn(
      pool,
      [&]() -> awaitable<void> {
        work();
        pool_busy.fetch_sub(1, std::memory_order_acq_rel);
        co_return;
      },
      asio::use_awaitable);
  conn.on_pool = false;
}

// Writes an answer, after the delay its handler asked for.
awaitable<bool> Server::Impl::answer(Conn& conn, Response& res, unsigned version, bool keep) {
  if (res.delay.count() > 0) {
    const bool open = co_await hold(conn, res.delay);
    if (!open) co_return false;
  }
  const bool sent = co_await writeResponse(conn, res, version, keep);
  co_return sent;
}

awaitable<bool> Server::Impl::hold(Conn& conn, std::chrono::milliseconds delay) {
  asio::steady_timer t(conn.socket.get_executor(), delay);
  conn.arm(opts.io_timeout + delay, Waiting::kWrite);
  co_await t.async_wait(use_nothrow);
  co_return !conn.closed;
}

awaitable<bool> Server::Impl::writeSimple(Conn& conn, int status, unsigned version, bool keep,
                                          std::string content_type, std::string body, const Headers* extra) {
  Response res;
  res.status = status;
  if (extra) res.headers = *extra;
  if (!content_type.empty()) res.headers.Set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  co_return co_await writeResponse(conn, res, version, keep);
}

namespace {

// A header value goes out on one line whatever it holds.
void appendValue(std::string& out, std::string_view v) {
  for (;;) {
    const size_t bad = v.find_first_of("\r\n");
    if (bad == std::string_view::npos) {
      out.append(v);
      return;
    }
    out.append(v.substr(0, bad)).push_back(' ');
    v.remove_prefix(bad + 1);
  }
}

void appendNumber(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The status line and header block of an answer with a body of length
// bytes (none at all for 1xx, 204 and 304).
void serialiseHead(std::string& out, const Response& res, unsigned version, bool keep, bool bodiless,
                   int64_t length) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, res.status);
  out.push_back(' ');
  out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
  out.append("\r\nDate: ").append(httpDate()).append("\r\n");
  for (const auto& [k, v] : res.headers.fields()) {
    if (EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Connection")) continue;
    out.append(k).append(": ");
    appendValue(out, v);
    out.append("\r\n");
  }
  if (!bodiless) {
    out.append("Content-Length: ");
    appendNumber(out, length);
    out.append("\r\n");
  }
  if (version == 10 && keep) out.append("Connection: keep-alive\r\n");
  if (version != 10 && !keep) out.append("Connection: close\r\n");
  out.append("\r\n");
}

}  // namespace

// The head is written by hand into the connection's reusable string and
// sent with the body in one gathered write.
awaitable<bool> Server::Impl::writeResponse(Conn& conn, Response& res, unsigned version, bool keep) {
  const bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!res.stream) {
    if (bodiless) res.body.clear();
    serialiseHead(conn.head, res, version, keep, bodiless, static_cast<int64_t>(res.body.size()));
    const std::array<asio::const_buffer, 2> parts{asio::buffer(conn.head), asio::buffer(res.body)};
    conn.arm(opts.io_timeout, Waiting::kWrite);
    auto [ec, n] = co_await asio::async_write(conn.socket, parts, use_nothrow);
    co_return !ec;
  }

  StreamBody& body = *res.stream;
  serialiseHead(conn.head, res, version, keep, false, body.size);
  conn.arm(opts.io_timeout, Waiting::kWrite);
  size_t head_sent = 0;
#ifdef __linux__
  // Before a file's bytes the head is handed over with MSG_MORE, so that it
  // leaves in one segment with their start, as from a corked socket; the
  // sendfile right after pushes both out.
  if (!body.pieces.empty() && body.pieces.front().length > 0) {
    const ssize_t n = ::send(conn.socket.native_handle(), conn.head.data(), conn.head.size(),
                             MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) head_sent = static_cast<size_t>(n);
  }
#endif
  if (head_sent < conn.head.size()) {
    auto [hec, hn] = co_await asio::async_write(
        conn.socket, asio::buffer(conn.head.data() + head_sent, conn.head.size() - head_sent), use_nothrow);
    if (hec) co_return false;
  }

  for (const auto& piece : body.pieces) {
    if (piece.length < 0) {
      conn.arm(opts.io_timeout, Waiting::kWrite);
      auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(piece.literal), use_nothrow);
      if (ec) co_return false;
      continue;
    }
    if (!co_await sendFileRange(conn, body.fd, piece.offset, piece.length)) co_return false;
  }
  co_return true;
}

// Writes length bytes of the file from offset. On Linux the kernel copies
// them from the page cache to the socket (sendfile), waiting for the socket
// to drain between calls; elsewhere in 256 KiB pread slices. A file that
// shrank under us cannot be completed: the length was promised, so the
// connection is dropped.
awaitable<bool> Server::Impl::sendFileRange(Conn& conn, int fd, int64_t offset, int64_t length) {
#ifdef __linux__
  auto& socket = conn.socket;
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    conn.arm(opts.io_timeout, Waiting::kWrite);
    ssize_t n = ::sendfile(socket.native_handle(), fd, &off, want);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait until the socket takes more; the watchdog ends a stalled one.
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
      if (wec) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
#else
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(std::min<int64_t>(length, kSlice))]);
  int64_t off = offset, left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kSlice));
    ssize_t got = ::pread(fd, buf.get(), want, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;
    conn.arm(opts.io_timeout, Waiting::kWrite);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(buf.get(), static_cast<size_t>(got)), use_nothrow);
    if (ec) co_return false;
    off += got;
    left -= got;
  }
  co_return true;
#endif
}

awaitable<void> Server::Impl::lingeringClose(Conn& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  // Read and drop what the client is still sending, for a bounded time and
  // amount, so the answer is not destroyed by a reset.
  conn.arm(std::chrono::seconds(2), Waiting::kLinger);
  size_t drained = 0;
  while (drained < (64u << 20)) {
    conn.buffer.consume(conn.buffer.size());
    auto [rec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(64 * 1024), use_nothrow);
    if (rec) break;
    drained += n;
  }
  close(conn);
}

}  // namespace kestrum::http
