/*
 * Turns a YAML file into a configuration record. Load reads the whole file into memory and passes
 * the text to Parse, which starts from a default record and overwrites one field per key found,
 * then decodes the user list. Decoder exceptions are caught in Parse and come back as errors, and
 * a failure returns a default record rather than a half-filled one.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrum::config {
namespace {

// Replaces out with the node's value when the key is present and not null;
// a value of the wrong type throws YAML::BadConversion.
template <class T>
void read(const YAML::Node& doc, const char* key, T& out) {
  // doc is const, so looking up an absent key gives a node that tests false and adds nothing to
  // the document.
  const YAML::Node n = doc[key];
  // A bare "port:" is null and so keeps 8080.
  if (!n || n.IsNull()) return;
  out = n.as<T>();
}

std::string readUsers(const YAML::Node& doc, std::vector<UserConfig>& users) {
  const YAML::Node n = doc["users"];
  if (!n || n.IsNull()) return "";
  if (!n.IsSequence()) return "users: expected a sequence of mappings";
  users.clear();
  for (const auto& entry : n) {
    if (!entry.IsMap()) return "users: each entry must be a mapping with username and password";
    UserConfig u;
    // A missing key leaves its field empty and the entry is still added.
    read(entry, "username", u.Username);
    read(entry, "password", u.Password);
    users.push_back(std::move(u));
  }
  return "";
}

}  // namespace

Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {{}, Error("open " + path + ": " + std::strerror(errno))};
  }
  std::stringstream text;
  text << in.rdbuf();
  // For an empty file the insertion above sets failbit on text, not badbit on in, so Parse still
  // receives "" and returns the defaults.
  if (in.bad()) {
    return {{}, Error("read " + path + ": " + std::strerror(errno))};
  }

  return Parse(text.str());
}

Result<Config> Parse(std::string_view text) {
  Config cfg;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    if (!doc || doc.IsNull()) return {cfg, {}};
    // Keys are looked up by name below, so a top-level list or plain scalar is refused first.
    if (!doc.IsMap()) return {{}, Error("yaml: the document must be a mapping")};
    read(doc, "listen", cfg.Listen);
    read(doc, "port", cfg.Port);
    read(doc, "storage_root", cfg.StorageRoot);
    read(doc, "upload_tmp_dir", cfg.UploadTmpDir);
    read(doc, "db_file", cfg.DBFile);
    read(doc, "database_url", cfg.DatabaseURL);
    read(doc, "database_pool", cfg.DatabasePool);
    read(doc, "jwt_secret", cfg.JWTSecret);
    read(doc, "jwt_access_ttl", cfg.JWTAccessTTL);
    read(doc, "jwt_refresh_ttl", cfg.JWTRefreshTTL);
    read(doc, "max_chunk_size", cfg.MaxChunkSize);
    read(doc, "delete_password", cfg.DeletePassword);
    read(doc, "metrics_listen", cfg.MetricsListen);
    read(doc, "upload_session_ttl", cfg.UploadSessionTTL);
    read(doc, "catalogue_backup_hours", cfg.CatalogueBackupHours);
    read(doc, "web_ui", cfg.WebUI);
    read(doc, "max_connections", cfg.MaxConnections);
    // readUsers reports a wrong shape as text, while a wrong value type inside an entry throws to
    // the handler below.
    if (std::string err = readUsers(doc, cfg.Users); !err.empty()) return {{}, Error(err)};
  } catch (const YAML::Exception& e) {
    return {{}, Error(std::string("yaml: ") + e.what())};
  }
  return {cfg, {}};
}

}  // namespace kestrum::config
