#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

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
constexpr size_t kDrainSlice = 64 * 1024;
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

// A streamed body read straight from the connection by the pool thread that
// runs the handler. The connection's coroutine is suspended meanwhile, so
// nothing else touches the socket or the buffer. What the buffer already
// holds is taken first; then the socket is read, never past the body, so a
// pipelined request after it stays for the next round.
class SocketBodyReader final : public BodyReader {
 public:
  SocketBodyReader(int fd, beast::flat_buffer& buffer, int64_t length, std::chrono::seconds stall)
      : fd_(fd), buffer_(buffer), length_(length), left_(length), stall_ms_(static_cast<int>(stall.count() * 1000)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (!error_.empty()) return {0, Error(error_)};
    if (left_ == 0 || n == 0) return {0, Error()};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    if (buffer_.size() > 0) {
      const size_t got = asio::buffer_copy(asio::buffer(buf, want), buffer_.data());
      buffer_.consume(got);
      left_ -= static_cast<int64_t>(got);
      return {got, Error()};
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, want, MSG_DONTWAIT);
      if (got > 0) {
        left_ -= got;
        return {static_cast<size_t>(got), Error()};
      }
      if (got == 0) return broken("connection closed by the client");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return broken(std::strerror(errno));
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, stall_ms_);
      if (ready == 0) return broken("the client stopped sending the body");
      if (ready < 0 && errno != EINTR) return broken(std::strerror(errno));
    }
  }

  int64_t Length() const override { return length_; }
  int64_t left() const { return left_; }
  bool broken() const { return !error_.empty(); }

 private:
  Result<size_t> broken(std::string why) {
    error_ = std::move(why);
    return {0, Error(error_)};
  }

  int fd_;
  beast::flat_buffer& buffer_;
  int64_t length_;
  int64_t left_;
  int stall_ms_;
  std::string error_;
};

// A streamed route's body that arrived with chunked transfer coding: the
// parser has already read it (through the route's limit) into memory.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(const std::string& body) : body_(body) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t got = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, got);
    pos_ += got;
    return {got, Error()};
  }
  int64_t Length() const override { return static_cast<int64_t>(body_.size()); }

 private:
  const std::string& body_;
  size_t pos_ = 0;
};

// One connection: the stream, its read buffer, and the peer's address.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string remote;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// What to do with the connection after a step.
enum class Next { kGo, kClose, kLinger };

}  // namespace

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e), opts(o), threads(o.io_threads > 0 ? o.io_threads : coresAvailable()), ioc(threads),
        pool(o.worker_threads) {}

  const Engine& engine;
  ServerOptions opts;
  int threads;
  asio::io_context ioc;
  asio::thread_pool pool;

  awaitable<void> acceptLoop(tcp::acceptor acceptor);
  awaitable<void> session(tcp::socket socket);

  // The steps of one request on a connection, in order.
  awaitable<Next> readHead(Conn& conn, Parser& parser);
  static bool toRequest(const Parser& parser, const std::string& remote, Request& req);
  awaitable<Next> answerRedirect(Conn& conn, const RouteMatch& match, const Request& req, unsigned version,
                                 bool keep, bool has_body);
  awaitable<Next> readBody(Conn& conn, Parser& parser, const RouteMatch& match, Request& req, unsigned version);
  awaitable<void> dispatch(const RouteMatch& match, Request& req, Response& res);
  awaitable<Next> finishBody(Conn& conn, const SocketBodyReader* reader);

  awaitable<bool> writeSimple(beast::tcp_stream& stream, int status, unsigned version, bool keep,
                              std::string content_type, std::string body, const Headers* extra = nullptr);
  awaitable<bool> writeResponse(beast::tcp_stream& stream, Response& res, unsigned version, bool keep);
  awaitable<bool> sendFileRange(beast::tcp_stream& stream, int fd, int64_t offset, int64_t length);
  awaitable<void> lingeringClose(beast::tcp_stream& stream, beast::flat_buffer& buffer);
};

Server::Server(const Engine& engine, ServerOptions opts) : impl_(std::make_unique<Impl>(engine, opts)) {}

Server::~Server() {
  impl_->ioc.stop();
  impl_->pool.stop();
  impl_->pool.join();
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
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) return Error("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    ep = results.begin()->endpoint();
  }
  if (port < 0 || port > 65535) return Error("listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port");

  tcp::acceptor acceptor(impl_->ioc);
  acceptor.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + addr + ": socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error("listen tcp " + addr + ": bind: " + ec.message());
  acceptor.listen(impl_->opts.backlog, ec);
  if (ec) return Error("listen tcp " + addr + ": listen: " + ec.message());

  asio::co_spawn(impl_->ioc, impl_->acceptLoop(std::move(acceptor)), asio::detached);

  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  return Error("http: server closed");
}

awaitable<void> Server::Impl::acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off briefly rather than spin.
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  Conn conn(std::move(socket));
  for (;;) {
    Parser parser;
    Next next = co_await readHead(conn, parser);
    if (next == Next::kClose) co_return;

    auto& head = parser.get();
    const unsigned version = head.version();
    bool keep = head.keep_alive();
    Request req;
    if (!toRequest(parser, conn.remote, req)) {
      co_await writeSimple(conn.stream, 400, version, false, kTextPlain, "400 Bad Request");
      co_await lingeringClose(conn.stream, conn.buffer);
      co_return;
    }

    const RouteMatch match = engine.Match(req.method, req.path);
    const bool has_body = head.has_content_length() ? parser.content_length().value_or(0) > 0 : head.chunked();
    if (match.kind == RouteMatch::kRedirect) {
      next = co_await answerRedirect(conn, match, req, version, keep, has_body);
      if (next == Next::kGo) continue;
      co_await lingeringClose(conn.stream, conn.buffer);
      co_return;
    }

    next = co_await readBody(conn, parser, match, req, version);
    if (next == Next::kClose) co_return;

    // A streamed body is read by the handler itself, straight from the
    // connection; a chunked one was read above and is replayed from memory.
    std::optional<SocketBodyReader> socket_reader;
    std::optional<StringBodyReader> string_reader;
    if (match.stream_body && !req.body_too_large) {
      if (has_body && !head.chunked()) {
        socket_reader.emplace(conn.stream.socket().native_handle(), conn.buffer,
                              static_cast<int64_t>(parser.content_length().value_or(0)), opts.io_timeout);
        req.body_reader = &*socket_reader;
      } else {
        string_reader.emplace(req.body);
        req.body_reader = &*string_reader;
      }
    }

    Response res;
    co_await dispatch(match, req, res);

    next = co_await finishBody(conn, socket_reader ? &*socket_reader : nullptr);
    if (next == Next::kClose) co_return;
    if (req.body_too_large || res.close) keep = false;

    if (!co_await writeResponse(conn.stream, res, version, keep)) co_return;
    if (keep) continue;
    if (req.body_too_large) {
      co_await lingeringClose(conn.stream, conn.buffer);
    } else {
      boost::system::error_code ignored;
      conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return;
  }
}

// Reads the next request head. Oversized heads are answered 431 and
// malformed ones 400; either way the connection ends.
awaitable<Next> Server::Impl::readHead(Conn& conn, Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  parser.body_limit(boost::none);  // each route's limit is applied after the header
  conn.stream.expires_after(opts.idle_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(conn.stream, conn.buffer, parser, use_nothrow);
  if (!ec) co_return Next::kGo;
  if (ec == bhttp::error::header_limit) {
    co_await writeSimple(conn.stream, 431, 11, false, kTextPlain, "431 Request Header Fields Too Large");
    co_await lingeringClose(conn.stream, conn.buffer);
    co_return Next::kClose;
  }
  if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
      ec != asio::error::connection_reset && ec != asio::error::operation_aborted && conn.buffer.size() > 0) {
    co_await writeSimple(conn.stream, 400, 11, false, kTextPlain, "400 Bad Request");
  }
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return Next::kClose;
}

// Fills the request from the parsed head. False when the path is not an
// absolute path or holds a malformed escape.
bool Server::Impl::toRequest(const Parser& parser, const std::string& remote, Request& req) {
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.remote_addr = remote;
  std::string_view t = req.target;
  const size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  for (const auto& f : head) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  auto decoded = PercentDecode(req.raw_path, false, true);
  if (decoded) req.path = std::move(*decoded);
  return !req.raw_path.empty() && req.raw_path[0] == '/' && decoded;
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
  const bool sent = co_await writeSimple(conn.stream, code, version, keep && !has_body, "text/html; charset=utf-8",
                                         "<a href=\"" + to + "\">" + (code == 301 ? "Moved Permanently" : "Temporary Redirect") +
                                             "</a>.\n\n",
                                         &loc);
  co_return sent && keep && !has_body ? Next::kGo : Next::kLinger;
}

// Reads the body through the route's limit, into Request::body. A body
// declared over the limit is not read (body_too_large); a streamed route's
// body of known length is left for its handler.
awaitable<Next> Server::Impl::readBody(Conn& conn, Parser& parser, const RouteMatch& match, Request& req,
                                       unsigned version) {
  const auto& head = parser.get();
  const bool has_body = head.has_content_length() ? parser.content_length().value_or(0) > 0 : head.chunked();
  if (!has_body) co_return Next::kGo;
  const int64_t limit = match.body_limit;
  auto declared = parser.content_length();
  if (declared && *declared > static_cast<std::uint64_t>(limit)) {
    req.body_too_large = true;
    co_return Next::kGo;
  }
  if (EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
    conn.stream.expires_after(opts.io_timeout);
    auto [cec, cn] = co_await bhttp::async_write(conn.stream, cont, use_nothrow);
    if (cec) co_return Next::kClose;
  }
  if (declared && match.stream_body) co_return Next::kGo;
  if (declared) {
    // A body of known length goes straight into its string: whatever the
    // connection's buffer already holds, then reads as large as the socket
    // has ready, instead of 64 KiB hops through the buffer.
    const size_t want = static_cast<size_t>(*declared);
    req.body.resize(want);
    size_t have = std::min(want, conn.buffer.size());
    asio::buffer_copy(asio::buffer(req.body.data(), have), conn.buffer.data());
    conn.buffer.consume(have);
    while (have < want) {
      conn.stream.expires_after(opts.io_timeout);
      auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(req.body.data() + have, want - have), use_nothrow);
      if (rec) co_return Next::kClose;
      have += rn;
    }
    co_return Next::kGo;
  }
  parser.body_limit(static_cast<std::uint64_t>(limit));
  conn.buffer.reserve(64 * 1024);
  while (!parser.is_done()) {
    conn.stream.expires_after(opts.io_timeout);
    auto [rec, rn] = co_await bhttp::async_read_some(conn.stream, conn.buffer, parser, use_nothrow);
    if (rec == bhttp::error::body_limit) {
      req.body_too_large = true;
      co_return Next::kGo;
    }
    if (rec) co_return Next::kClose;
  }
  req.body = std::move(parser.get().body());
  co_return Next::kGo;
}

// Runs the chain: inline routes here on the io thread, the others on the
// pool. Nothing thrown escapes unanswered.
awaitable<void> Server::Impl::dispatch(const RouteMatch& match, Request& req, Response& res) {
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
  co_await asio::co_spawn(
      pool,
      [&]() -> awaitable<void> {
        run();
        co_return;
      },
      asio::use_awaitable);
}

// After the handler of a streamed body: a body it broke off reading ends the
// connection; the rest of a body it did not read is read and dropped, so the
// next request on the connection starts where it should.
awaitable<Next> Server::Impl::finishBody(Conn& conn, const SocketBodyReader* reader) {
  if (reader == nullptr) co_return Next::kGo;
  if (reader->broken()) {
    boost::system::error_code ignored;
    conn.stream.socket().close(ignored);
    co_return Next::kClose;
  }
  int64_t left = reader->left();
  const size_t held = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(conn.buffer.size())));
  conn.buffer.consume(held);
  left -= static_cast<int64_t>(held);
  if (left == 0) co_return Next::kGo;
  std::vector<char> scratch(static_cast<size_t>(std::min<int64_t>(left, kDrainSlice)));
  while (left > 0) {
    conn.stream.expires_after(opts.io_timeout);
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(scratch.size())));
    auto [ec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch.data(), want), use_nothrow);
    if (ec) co_return Next::kClose;
    left -= static_cast<int64_t>(n);
  }
  co_return Next::kGo;
}

awaitable<bool> Server::Impl::writeSimple(beast::tcp_stream& stream, int status, unsigned version, bool keep,
                                          std::string content_type, std::string body, const Headers* extra) {
  Response res;
  res.status = status;
  if (extra) res.headers = *extra;
  if (!content_type.empty()) res.headers.Set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  co_return co_await writeResponse(stream, res, version, keep);
}

awaitable<bool> Server::Impl::writeResponse(beast::tcp_stream& stream, Response& res, unsigned version, bool keep) {
  const bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!res.stream) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    out.set(bhttp::field::date, httpDate());
    for (auto& [k, v] : res.headers.fields()) out.insert(k, v);
    if (bodiless) res.body.clear();
    out.body() = std::move(res.body);
    out.keep_alive(keep);
    if (bodiless) out.erase(bhttp::field::content_length);
    else out.prepare_payload();
    stream.expires_after(opts.io_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, out, use_nothrow);
    co_return !ec;
  }

  StreamBody& body = *res.stream;
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), version};
  head.set(bhttp::field::date, httpDate());
  for (auto& [k, v] : res.headers.fields()) head.insert(k, v);
  head.content_length(body.size);
  head.keep_alive(keep);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  stream.expires_after(opts.io_timeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_nothrow);
  if (hec) co_return false;

  for (const auto& piece : body.pieces) {
    if (piece.length < 0) {
      stream.expires_after(opts.io_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.literal), use_nothrow);
      if (ec) co_return false;
      continue;
    }
    if (!co_await sendFileRange(stream, body.fd, piece.offset, piece.length)) co_return false;
  }
  co_return true;
}

// Writes length bytes of the file from offset. On Linux the kernel copies
// them from the page cache to the socket (sendfile), waiting for the socket
// to drain between calls; elsewhere in 256 KiB pread slices. A file that
// shrank under us cannot be completed: the length was promised, so the
// connection is dropped.
awaitable<bool> Server::Impl::sendFileRange(beast::tcp_stream& stream, int fd, int64_t offset, int64_t length) {
#ifdef __linux__
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(socket.native_handle(), fd, &off, want);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait until the socket takes more, within the write deadline.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer deadline(socket.get_executor(), opts.io_timeout);
      auto ready = co_await (socket.async_wait(tcp::socket::wait_write, use_nothrow) || deadline.async_wait(use_nothrow));
      if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return false;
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
    stream.expires_after(opts.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buf.get(), static_cast<size_t>(got)), use_nothrow);
    if (ec) co_return false;
    off += got;
    left -= got;
  }
  co_return true;
#endif
}

awaitable<void> Server::Impl::lingeringClose(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Read and drop what the client is still sending, for a bounded time and
  // amount, so the answer is not destroyed by a reset.
  stream.expires_after(std::chrono::seconds(2));
  size_t drained = 0;
  while (drained < (64u << 20)) {
    buffer.consume(buffer.size());
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_nothrow);
    if (rec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

}  // namespace kestrum::http
