/*
 * Serves the text from a render callback at /metrics over plain HTTP, on one thread of its own.
 * Start opens the port, spawns acceptLoop and then runs the io_context; acceptLoop spawns one
 * session coroutine per connection, and a session answers requests until an error, a timeout or
 * the end of keep-alive. All coroutines share that one thread, so they need no locks among
 * themselves, but a slow render holds up every connection. The destructor stops the context and
 * joins the thread.
 */
#include "http/metrics_listener.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

#include "metrics/text.h"

namespace kestrum::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Operations hand back the error code as the first tuple element in place of throwing, so failures
// have to be read from the result.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kTimeout = std::chrono::seconds(30);

// "host:port" with an optional [v6] host; the host may be empty (all).
bool splitHostPort(const std::string& listen, std::string& host, std::string& port) {
  // The last colon splits, since a v6 host has colons of its own: "[::1]:9090" gives host "::1"
  // and port "9090".
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  // The digit and length tests come first, as stoi throws on text without digits or out of range.
  return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 &&
         std::stoi(port) <= 65535;
}

}  // namespace

struct MetricsListener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::function<std::string()> render;
  std::thread thread;

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
};

awaitable<void> MetricsListener::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Other accept errors, such as running out of descriptors, can last a while; the pause keeps
      // the loop from spinning on them.
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> MetricsListener::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives the parser of each round, because a read may also take in the start of the next
  // request.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(kTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
    if (ec) break;
    const auto& req = parser.get();

    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    const bool get = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
    if (get && target == "/metrics") {
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, std::string(metrics::kContentType));
      res.body() = render();
    } else {
      res.result(bhttp::status::not_found);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found";
    }
    res.prepare_payload();
    if (req.method() == bhttp::verb::head) res.body().clear();  // length kept from the full body
    const bool keep = res.keep_alive();
    stream.expires_after(kTimeout);
    auto [wec, written] = co_await bhttp::async_write(stream, res, use_nothrow);
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() {
  // Stop comes before join, or the join would wait for a loop that does not end; the join comes
  // before impl_ is destroyed, since the thread still uses it.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket, so listening on port 0 yields the port the system chose.
int MetricsListener::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& listen,
                                                                std::function<std::string()> render) {
  const std::string where = "listen tcp " + listen + ": ";
  std::string host, port;
  if (!splitHostPort(listen, host, port)) return {nullptr, Error(where + "address " + listen + ": invalid host:port")};

  auto impl = std::make_unique<Impl>();
  impl->render = std::move(render);
  boost::system::error_code ec;
  tcp::endpoint ep;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return {nullptr, Error(where + "lookup " + host + ": " + ec.message())};
    ep = results.begin()->endpoint();
  }
  tcp::acceptor& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return {nullptr, Error(where + "socket: " + ec.message())};
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return {nullptr, Error(where + "bind: " + ec.message())};
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, Error(where + "listen: " + ec.message())};

  Impl* raw = impl.get();
  // The loop is spawned before the thread runs the context, because run returns at once when there
  // is no work. raw stays valid when impl is moved into the listener, as only the pointer changes
  // hands.
  asio::co_spawn(raw->ioc, raw->acceptLoop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return {std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl))), Error()};
}

}  // namespace kestrum::http
