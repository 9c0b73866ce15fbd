#include "api/router.h"

#include <cstdio>

#include "api/response.h"
#include "http/middleware.h"

namespace kestrum::api {

namespace {

void health(http::Context& c) { writeJSON(c, 200, Json{{"status", "ok"}, {"version", "1.0.0"}}); }

}  // namespace

std::unique_ptr<http::Engine> SetupRouter(const config::Config& cfg) {
  (void)cfg;
  auto engine = std::make_unique<http::Engine>();
  engine->Use(http::RequestLogger());
  engine->Use(http::Recovery());
  engine->Use(http::CORS());

  engine->GET("/health", health);

  std::fputs("路由初始化完成\n", stdout);
  std::fflush(stdout);
  return engine;
}

}  // namespace kestrum::api
