#pragma once
// Handler holds what the endpoints need; every endpoint is a method of it.
// Built once at start-up and read-only afterwards, so it is shared by all
// request threads without a lock. Each endpoint reads top to bottom: parse,
// validate, call the store or the file store, answer through ok or fail.

#include "auth/auth.h"
#include "config/config.h"
#include "db/db.h"
#include "http/router.h"
#include "storage/storage.h"

namespace kestrum::api {

class Handler {
 public:
  Handler(const db::DB& db, const auth::Auth& auth, const storage::Storage& storage, const config::Config& cfg)
      : db_(db), auth_(auth), storage_(storage), config_(cfg) {}

  // Sign-in and token refresh (no guard).
  void Login(http::Context& c) const;
  void Refresh(http::Context& c) const;

  // Devices.
  void RegisterDevice(http::Context& c) const;
  void ListDevices(http::Context& c) const;
  void DeleteDevice(http::Context& c) const;

 private:
  // Only users named in the configuration may sign in or refresh: removing
  // a user from the file takes away their access (their data stays).
  bool isConfiguredUser(std::string_view username) const;

  const db::DB& db_;
  const auth::Auth& auth_;
  const storage::Storage& storage_;
  const config::Config& config_;
};

}  // namespace kestrum::api
