#pragma once
// The metrics listener: a small HTTP/1.1 server of its own, apart from the
// API's, that answers GET /metrics with the text a callback renders and 404
// for anything else. No token guard: it is meant for a loopback or private
// address (metrics_listen). One thread runs it; scrapes are rare and cheap.

#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace kestrum::http {

class MetricsListener {
 public:
  // Binds listen ("host:port", "[v6]:port") now and serves on a thread of
  // its own. Fails like the API server: "listen tcp <addr>: bind: ...".
  // render is called on that thread for each scrape.
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& listen,
                                                        std::function<std::string()> render);
  ~MetricsListener();  // stops serving and joins the thread

  int port() const;  // the bound port (useful with port 0)

  struct Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::http
