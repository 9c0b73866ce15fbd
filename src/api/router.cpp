#include "api/router.h"

#include <cstdio>

#include "api/guard.h"
#include "api/response.h"
#include "http/middleware.h"

namespace kestrum::api {

namespace {

void health(http::Context& c) { writeJSON(c, 200, Json{{"status", "ok"}, {"version", "1.0.0"}}); }

// Holds the handler beside the engine so both live as long as the engine.
struct Routes {
  Handler handler;
  http::Engine engine;
};

}  // namespace

std::shared_ptr<http::Engine> SetupRouter(const config::Config& cfg, const db::DB& db, const auth::Auth& auth,
                                          const storage::Storage& storage) {
  auto routes = std::make_shared<Routes>(Routes{Handler(db, auth, storage, cfg), http::Engine()});
  http::Engine& e = routes->engine;
  const Handler* h = &routes->handler;
  auto bind = [h](void (Handler::*m)(http::Context&) const) {
    return [h, m](http::Context& c) { (h->*m)(c); };
  };

  e.Use(http::RequestLogger());
  e.Use(http::Recovery());
  e.Use(http::CORS());

  const http::HandlerFunc guard = JWTMiddleware(auth);

  e.POST("/api/v1/auth/login",   bind(&Handler::Login));
  e.POST("/api/v1/auth/refresh", bind(&Handler::Refresh));

  auto v1 = e.Group("/api/v1", {guard});
  v1.POST("/devices",            bind(&Handler::RegisterDevice));
  v1.GET("/devices",             bind(&Handler::ListDevices));
  v1.DELETE("/devices/:id",      bind(&Handler::DeleteDevice));

  e.GET("/health", health);

  std::fputs("路由初始化完成\n", stdout);
  std::fflush(stdout);
  return std::shared_ptr<http::Engine>(routes, &routes->engine);
}

}  // namespace kestrum::api
