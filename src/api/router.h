#pragma once
// Builds the HTTP engine: the global middleware, the route table and the one
// Handler value whose methods answer the routes.

#include <memory>

#include "api/handler.h"
#include "http/router.h"

namespace kestrum::api {

// The engine owns the Handler it builds; the store, token service, file
// store and configuration must outlive it. Prints "路由初始化完成" on
// standard output. With metrics, every request and upload is counted there
// (metrics must outlive the engine too).
std::shared_ptr<http::Engine> SetupRouter(const config::Config& cfg, const db::DB& db, const auth::Auth& auth,
                                          const storage::Storage& storage, metrics::Metrics* metrics = nullptr);

}  // namespace kestrum::api
