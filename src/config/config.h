#pragma once
// The configuration record, read once at start-up from one YAML file and
// never changed afterwards; shared read-only by every thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrum::config {

struct UserConfig {
  std::string Username;
  std::string Password;
};

struct Config {
  std::string Listen = "0.0.0.0";
  int Port = 8080;
  std::string StorageRoot = "./data/storage";
  std::string UploadTmpDir = "./data/upload_tmp";
  std::string DBFile = "./db/kestrum.db";
  // A postgresql:// URL puts the catalogue in PostgreSQL (DBFile is then
  // not used); empty: the SQLite file.
  std::string DatabaseURL;
  // Connections to PostgreSQL each process may hold open.
  int DatabasePool = 8;
  std::string JWTSecret;
  int64_t JWTAccessTTL = 3600;      // seconds
  int64_t JWTRefreshTTL = 7776000;  // seconds
  std::vector<UserConfig> Users;
  int64_t MaxChunkSize = 10485760;  // bytes
  std::string DeletePassword;
  // "host:port" of the metrics listener; empty means no listener.
  std::string MetricsListen;
  // Pending upload sessions older than this are deleted with their staged
  // chunks; 0 keeps them for ever.
  int64_t UploadSessionTTL = 604800;  // seconds
  // Hours between copies of the catalogue under the storage root; 0: none.
  int64_t CatalogueBackupHours = 24;
  // Serve the web gallery at / and /app/.
  bool WebUI = true;
  // Connections served at once; at the limit new ones wait in the kernel's
  // backlog. Lowered at start where the open-files limit cannot hold it.
  int MaxConnections = 4096;
};

// Reads the file at path and decodes it onto the defaults. Keys that are
// absent keep their defaults, unknown keys are ignored, an empty or
// comment-only file gives every default. Fails with the reading error or the
// decoder's error. Writes nothing and keeps no state.
Result<Config> Load(const std::string& path);

// The decoding step of Load on text already read.
Result<Config> Parse(std::string_view text);

}  // namespace kestrum::config
