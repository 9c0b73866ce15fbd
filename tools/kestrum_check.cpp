// kestrum-check CONFIG [--json] [--repair]: looks over a library and its
// catalogue and says what does not fit (see maintenance/check.h). Safe
// beside a running server: the catalogue is opened read-only, without
// --repair nothing is changed, and what changed within the last hour (a file
// being put in place, a chunk of a new upload) is left for a later check.
//
// The catalogue it reads is the server's: the one in PostgreSQL when
// database_url is set (never the SQLite file a library was moved from).
//
// Exit status: 0 nothing found, 1 something found, 2 could not check
// (also when a symbolic link stands where the library keeps a directory:
// the check neither reads nor changes anything through it).
//
// Usually run with sudo over a tree the service account can change: no
// link it could plant sends a removal or a move out of the library (see
// maintenance/check.h).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/media_json.h"
#include "maintenance/check.h"

using namespace kestrum;

namespace {

int usage() {
  std::fputs("usage: kestrum-check CONFIG [--json] [--repair]\n", stderr);
  return 2;
}

int cannot(const std::string& what) {
  std::fprintf(stderr, "kestrum-check: 无法检查: %s\n", what.c_str());
  return 2;
}

// Appends s as a JSON string; bytes that are not UTF-8 (file names need not
// be) come out as U+FFFD.
void jsonString(std::string& out, std::string_view s) { db::AppendJSONString(out, s); }

void jsonList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    jsonString(out, list[i]);
  }
  out += ']';
}

// One JSON object, keys in alphabetical order, written as text: a check that
// finds millions of files must not build a document tree to print them.
void printJSON(const maintenance::CheckFindings& f, bool repaired) {
  std::string out;
  out += "{\"catalogue_copy\":";
  if (f.newest_copy.empty()) {
    out += "null";
  } else {
    out += "{\"integrity\":";
    jsonString(out, f.copy_integrity);
    out += ",\"newest\":";
    jsonString(out, f.newest_copy);
    out += '}';
  }
  auto list = [&](const char* key, const std::vector<std::string>& l) {
    out.append(",\"").append(key).append("\":");
    jsonList(out, l);
  };
  list("expired_sessions", f.expired_sessions);
  list("links", f.links);
  list("missing_originals", f.missing_originals);
  list("missing_thumbnails", f.missing_thumbnails);
  list("orphans", f.orphans);
  out += ",\"problems\":" + std::to_string(f.count());
  out += repaired ? ",\"repaired\":true" : ",\"repaired\":false";
  list("size_mismatches", f.size_mismatches);
  list("staging_leftovers", f.staging_leftovers);
  list("tmp_leftovers", f.tmp_leftovers);
  out += ",\"volume\":{\"marker_id\":";
  jsonString(out, f.marker_id);
  out += ",\"problems\":";
  jsonList(out, f.volume_problems);
  out += ",\"remembered_id\":";
  jsonString(out, f.remembered_id);
  out += "}}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void printText(const maintenance::CheckFindings& f, bool repaired) {
  auto print = [](const char* what, const std::vector<std::string>& list) {
    for (const auto& item : list) std::printf("%s: %s\n", what, item.c_str());
  };
  print("volume", f.volume_problems);
  print("symbolic link where a directory belongs (nothing done through it)", f.links);
  print("missing thumbnail", f.missing_thumbnails);
  print("missing original", f.missing_originals);
  print("size differs from record", f.size_mismatches);
  print(repaired ? "orphan (moved to .kestrum/orphans)" : "orphan", f.orphans);
  print(repaired ? "temporary leftover (removed)" : "temporary leftover", f.tmp_leftovers);
  print(repaired ? "staging leftover (removed)" : "staging leftover", f.staging_leftovers);
  print("expired upload session", f.expired_sessions);
  print("catalogue copy", f.copy_problems);
  if (!f.newest_copy.empty() && f.copy_problems.empty()) {
    std::printf("newest catalogue copy: %s (integrity %s)\n", f.newest_copy.c_str(), f.copy_integrity.c_str());
  }
  std::printf("volume %s, remembered %s\n", f.marker_id.empty() ? "-" : f.marker_id.c_str(),
              f.remembered_id.empty() ? "-" : f.remembered_id.c_str());
  std::printf(f.count() == 0 ? "nothing found\n" : "%zu problem(s) found\n", f.count());
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  bool json = false, repair = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--repair") {
      repair = true;
    } else if (a.rfind("--", 0) == 0 || !config_path.empty()) {
      return usage();
    } else {
      config_path = a;
    }
  }
  if (config_path.empty()) return usage();

  auto loaded = config::Load(config_path);
  if (!loaded.ok()) return cannot("加载配置失败: " + loaded.error.message());
  const config::Config& cfg = loaded.value;
  maintenance::CheckOptions options;
  options.storage_root = cfg.StorageRoot;
  options.upload_tmp_dir = cfg.UploadTmpDir;
  options.db_file = cfg.DBFile;
  options.database_url = cfg.DatabaseURL;  // the catalogue itself, never the file a library was moved from
  options.upload_session_ttl = cfg.UploadSessionTTL;
  options.catalogue_backup_hours = cfg.CatalogueBackupHours;
  options.repair = repair;
  auto checked = maintenance::RunCheck(options);
  if (!checked.ok()) return cannot(checked.error.message());
  const maintenance::CheckFindings& f = checked.value;

  for (const auto& failure : f.repair_failures) std::fprintf(stderr, "kestrum-check: %s\n", failure.c_str());
  if (json) {
    printJSON(f, repair);
  } else {
    printText(f, repair);
  }
  // A link where a directory belongs: that part could not be checked.
  if (!f.links.empty()) return 2;
  return f.count() == 0 ? 0 : 1;
}
