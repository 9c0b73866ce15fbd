#pragma once
// Builds the HTTP engine: the global middleware, the route table and the one
// Handler value whose methods answer the routes.

#include <memory>

#include "api/handler.h"
#include "http/router.h"

namespace kestrum::api {

// The engine keeps the handler it builds; everything passed in must outlive
// it. Prints "路由初始化完成" on standard output.
std::unique_ptr<http::Engine> SetupRouter(const config::Config& cfg);

}  // namespace kestrum::api
