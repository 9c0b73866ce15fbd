#include "api/router.h"

#include <cstdint>
#include <cstdio>

#include "api/guard.h"
#include "api/response.h"
#include "api/web_ui.h"
#include "http/middleware.h"
#include "util/version.h"

namespace kestrum::api {

namespace {

// 503 while the library's disk is away, so a supervisor sees it at once.
// Both answers are written once: a supervisor polls this often.
http::HandlerFunc health(const storage::Storage& storage) {
  const std::string up = DumpJSON(Json{{"status", "ok"}, {"version", util::Version()}});
  const std::string down = DumpJSON(Json{{"status", "storage_unavailable"}, {"version", util::Version()}});
  return [&storage, up, down](http::Context& c) {
    const bool available = storage.Available();
    c.response.SetBody(available ? 200 : 503, "application/json; charset=utf-8", available ? up : down);
  };
}

// A chunk body may be max_chunk_size plus 1024 bytes; a larger one is
// answered by the handler itself (413 "chunk 过大"). Before the body, the
// handler checks the session and opens the chunk's staging file; the body
// goes there as it arrives.
http::RouteOptions chunkBody(const config::Config& cfg, const Handler* h) {
  int64_t limit = cfg.MaxChunkSize > INT64_MAX - 1024 ? INT64_MAX : cfg.MaxChunkSize + 1024;
  http::RouteOptions o;
  o.body_limit = limit < 0 ? 0 : limit;
  o.oversize_to_handler = true;
  o.open_body = [h](http::Context& c) { return h->OpenChunk(c); };
  return o;
}

// The largest request bodies, in bytes; a larger one is answered 413 and
// the connection closed, without reading it. JSON bodies (sign-in, devices,
// upload init, like and trash) are small, and so is whatever is sent to a
// route that takes no body; the sync check carries a device's list of
// asset ids (its store refuses 32766 ids anyway); registration carries a
// thumbnail; chunks have their own limit (chunkBody).
constexpr int64_t kSmallBody = 64 << 10;
constexpr int64_t kSyncCheckBody = 8 << 20;
constexpr int64_t kRegistrationBody = 16 << 20;

http::RouteOptions bodyLimit(int64_t bytes) {
  http::RouteOptions o;
  o.body_limit = bytes;
  return o;
}

// Holds the handler beside the engine so both live as long as the engine.
struct Routes {
  Handler handler;
  http::Engine engine;
};

}  // namespace

std::shared_ptr<http::Engine> SetupRouter(const config::Config& cfg, const db::DB& db, const auth::Auth& auth,
                                          const storage::Storage& storage, metrics::Metrics* metrics) {
  auto routes = std::make_shared<Routes>(Routes{Handler(db, auth, storage, cfg), http::Engine(kSmallBody)});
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

  // The guard runs before any body is read: a stranger costs nothing.
  const http::Gate guard = JWTMiddleware(auth);
  // The second column says where each route runs: Inline on the io thread
  // (reads that cannot wait long), Pool on the worker pool (bcrypt, writes
  // to the database or the disk, scans, child processes).
  constexpr http::Exec Inline = http::Exec::kInline, Pool = http::Exec::kPool;
  // Small reads of the catalogue: on the io thread when it is this
  // process's own file; over the network (a shared catalogue) a slow or
  // unreachable database would hold up every connection of that thread, so
  // on the pool.
  const http::Exec Read = db.Shared() ? Pool : Inline;

  e.POST("/api/v1/auth/login",           Pool,   bind(&Handler::Login));
  e.POST("/api/v1/auth/refresh",         Pool,   bind(&Handler::Refresh));

  auto v1 = e.Group("/api/v1", {}, {guard});
  v1.POST("/devices",                    Pool,   bind(&Handler::RegisterDevice));
  v1.GET("/devices",                     Read,   bind(&Handler::ListDevices));
  v1.DELETE("/devices/:id",              Pool,   bind(&Handler::DeleteDevice));

  v1.POST("/sync/check",                 Pool,   bind(&Handler::SyncCheck), bodyLimit(kSyncCheckBody));
  v1.POST("/media",                      Pool,   bind(&Handler::CreateMedia), bodyLimit(kRegistrationBody));
  v1.GET("/media",                       Pool,   bind(&Handler::ListMedia));
  v1.GET("/media/meta",                  Pool,   bind(&Handler::GetMediaMeta));
  v1.GET("/media/:id",                   Read,   bind(&Handler::GetMedia));
  v1.PUT("/media/:id/like",              Pool,   bind(&Handler::LikeMedia));
  v1.PUT("/media/:id/trash",             Pool,   bind(&Handler::TrashMedia));
  v1.DELETE("/media/:id",                Pool,   bind(&Handler::DeleteMedia));
  v1.DELETE("/trash",                    Pool,   bind(&Handler::EmptyTrash));
  v1.POST("/upload/init",                Pool,   bind(&Handler::InitUpload));
  v1.PUT("/upload/:upload_id/chunk/:chunk_index", Pool, bind(&Handler::UploadChunk), chunkBody(cfg, h));
  v1.POST("/upload/:upload_id/finalize", Pool,   bind(&Handler::FinalizeUpload));
  v1.GET("/upload/:upload_id/chunks",    Pool,   bind(&Handler::ChunkInventory));

  // Files on the io thread: the owner check is answered from memory. An
  // original also carries its digest, read from the catalogue: with a
  // shared catalogue originals go to the pool, as the other reads do.
  auto files = e.Group("", {}, {guard});
  files.GET("/files/*path",              Inline, [h](http::Context& c) { h->ServeFile(c, "/files" + c.Param("path")); });
  if (db.Shared()) {
    files.GET("/files/originals/*path",  Pool,   [h](http::Context& c) { h->ServeFile(c, "/files/originals" + c.Param("path")); });
  }
  e.GET("/health",                       Inline, health(storage));
  if (cfg.WebUI) {
    e.GET("/",                           Inline, WebUI());
    e.GET("/app/*path",                  Inline, WebUI());
  }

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
