#include "api/router.h"

#include <cstdint>
#include <cstdio>

#include "api/guard.h"
#include "api/response.h"
#include "http/middleware.h"
#include "util/version.h"

namespace kestrum::api {

namespace {

void health(http::Context& c) { writeJSON(c, 200, Json{{"status", "ok"}, {"version", util::Version()}}); }

// A chunk body may be max_chunk_size plus 1024 bytes; a larger one is
// answered by the handler itself (413 "chunk 过大").
http::RouteOptions chunkLimit(const config::Config& cfg) {
  int64_t limit = cfg.MaxChunkSize > INT64_MAX - 1024 ? INT64_MAX : cfg.MaxChunkSize + 1024;
  return http::RouteOptions{limit < 0 ? 0 : limit, true};
}

// Holds the handler beside the engine so both live as long as the engine.
struct Routes {
  Handler handler;
  http::Engine engine;
};

}  // namespace

std::shared_ptr<http::Engine> SetupRouter(const config::Config& cfg, const db::DB& db, const auth::Auth& auth,
                                          const storage::Storage& storage, metrics::Metrics* metrics) {
  auto routes = std::make_shared<Routes>(Routes{Handler(db, auth, storage, cfg), http::Engine()});
  http::Engine& e = routes->engine;
  const Handler* h = &routes->handler;
  auto bind = [h](void (Handler::*m)(http::Context&) const) {
    return [h, m](http::Context& c) { (h->*m)(c); };
  };

  if (metrics) {
    routes->handler.setMetrics(metrics);
    e.Use(http::CountRequests(metrics->http));
  }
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

  v1.POST("/sync/check",         bind(&Handler::SyncCheck));
  v1.POST("/media",              bind(&Handler::CreateMedia));
  v1.GET("/media",               bind(&Handler::ListMedia));
  v1.GET("/media/meta",          bind(&Handler::GetMediaMeta));
  v1.GET("/media/:id",           bind(&Handler::GetMedia));
  v1.PUT("/media/:id/like",      bind(&Handler::LikeMedia));
  v1.PUT("/media/:id/trash",     bind(&Handler::TrashMedia));
  v1.DELETE("/media/:id",        bind(&Handler::DeleteMedia));
  v1.DELETE("/trash",            bind(&Handler::EmptyTrash));
  v1.POST("/upload/init",        bind(&Handler::InitUpload));
  v1.PUT("/upload/:upload_id/chunk/:chunk_index", bind(&Handler::UploadChunk), chunkLimit(cfg));
  v1.POST("/upload/:upload_id/finalize", bind(&Handler::FinalizeUpload));

  e.Handle("GET", "/files/*path", {guard, bind(&Handler::ServeFile)});
  e.GET("/health", health);

  if (metrics) {
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto& r : e.Routes()) table.emplace_back(r.method, r.pattern);
    metrics->http.Describe(table);
  }

  std::fputs("路由初始化完成\n", stdout);
  std::fflush(stdout);
  return std::shared_ptr<http::Engine>(routes, &routes->engine);
}

}  // namespace kestrum::api
