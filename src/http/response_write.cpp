// Writing answers: the head written by hand, bodies in slices, files by
// sendfile, and the lingering close.

#include "http/server_impl.h"

namespace kestrum::http {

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
