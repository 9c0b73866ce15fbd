#include "http/server.h"

#include "http/server_impl.h"

namespace kestrum::http {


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

}  // namespace kestrum::http
