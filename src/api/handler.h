#pragma once
// Handler holds what the endpoints need; every endpoint is a method of it.
// Built once at start-up and read-only afterwards, so it is shared by all
// request threads without a lock.

#include "config/config.h"
#include "http/router.h"

namespace kestrum::api {

class Handler {
 public:
  explicit Handler(const config::Config& cfg) : config_(cfg) {}

 private:
  const config::Config& config_;
};

}  // namespace kestrum::api
