// kestrum-check CONFIG [--json] [--repair]: looks over a library and its
// catalogue and says what does not fit. Safe beside a running server: the
// catalogue is opened read-only, and without --repair nothing is changed.
//
// Exit status: 0 nothing found, 1 something found, 2 could not check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "db/readonly.h"
#include "storage/path.h"
#include "storage/volume.h"

using namespace kestrum;
namespace sfs = std::filesystem;

namespace {

struct Findings {
  std::vector<std::string> missing_thumbnails, missing_originals, size_mismatches, orphans;
  std::vector<std::string> tmp_leftovers, staging_leftovers, expired_sessions;
  std::vector<std::string> volume_problems;
  std::string marker_id, remembered_id;
  std::string newest_copy, copy_integrity;
  std::vector<std::string> copy_problems;

  size_t count() const {
    return missing_thumbnails.size() + missing_originals.size() + size_mismatches.size() + orphans.size() +
           tmp_leftovers.size() + staging_leftovers.size() + expired_sessions.size() + volume_problems.size() +
           copy_problems.size();
  }
};

// "/files/originals/d1/..." -> "originals/d1/..."; empty for other forms.
std::string relOfLink(const std::string& link) {
  constexpr std::string_view prefix = "/files/";
  if (link.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rel = storage::CleanPath(link.substr(prefix.size()));
  if (rel.rfind("thumbnails/", 0) != 0 && rel.rfind("originals/", 0) != 0) return {};
  return rel;
}

// Regular files beneath root/kind, as paths relative to root.
void walk(const std::string& root, const std::string& kind, std::vector<std::string>& out) {
  std::error_code ec;
  const sfs::path base(root);
  for (auto it = sfs::recursive_directory_iterator(base / kind, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) || it->is_symlink(ec)) {
      if (!it->is_directory(ec)) out.push_back(it->path().lexically_relative(base).string());
    }
  }
}

int usage() {
  std::fputs("usage: kestrum-check CONFIG [--json] [--repair]\n", stderr);
  return 2;
}

int cannot(const std::string& what) {
  std::fprintf(stderr, "kestrum-check: 无法检查: %s\n", what.c_str());
  return 2;
}

// Moves root/rel to root/.kestrum/orphans/rel.
bool moveOrphan(const std::string& root, const std::string& rel) {
  std::error_code ec;
  const sfs::path to = sfs::path(root) / ".kestrum/orphans" / rel;
  sfs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  return ::rename((sfs::path(root) / rel).c_str(), to.c_str()) == 0;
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
  const std::string& root = cfg.StorageRoot;

  if (::access(cfg.DBFile.c_str(), R_OK) != 0) return cannot(cfg.DBFile + ": " + std::strerror(errno));
  auto opened = db::ReadOnly::Open(cfg.DBFile);
  if (!opened.ok()) return cannot("打开数据库失败: " + opened.error.message());
  const db::ReadOnly& cat = *opened.value;

  Findings f;

  // The volume: the marker on the disk and the id the catalogue remembers.
  auto marker = storage::ReadVolumeID(root);
  auto remembered = cat.Setting("volume_id");
  if (!remembered.ok()) return cannot("读取数据库失败: " + remembered.error.message());
  if (!marker.ok()) {
    f.volume_problems.push_back("volume marker unreadable: " + marker.error.message());
  } else if (marker.value) {
    f.marker_id = *marker.value;
  }
  if (remembered.value) f.remembered_id = *remembered.value;
  if (marker.ok() && !marker.value) f.volume_problems.push_back("no volume marker at " + std::string(storage::kVolumeMarker));
  if (!f.marker_id.empty() && !f.remembered_id.empty() && f.marker_id != f.remembered_id) {
    f.volume_problems.push_back("volume marker " + f.marker_id + " is not the remembered " + f.remembered_id);
  }
  // On another disk (or none), every file would look missing: the trees
  // are only looked at on the library's own volume.
  const bool own_volume = f.volume_problems.empty();

  if (own_volume) {
    // Records against files.
    std::unordered_set<std::string> linked;
    Error err = cat.ForEachMedia([&](const db::ReadOnly::MediaFiles& m) {
      struct stat st;
      if (std::string rel = relOfLink(m.thumbnail_link); !rel.empty()) {
        linked.insert(rel);
        if (::stat((root + "/" + rel).c_str(), &st) != 0) f.missing_thumbnails.push_back(rel);
      }
      if (std::string rel = relOfLink(m.original_link); !rel.empty() && m.has_original) {
        linked.insert(rel);
        if (::stat((root + "/" + rel).c_str(), &st) != 0) {
          f.missing_originals.push_back(rel);
        } else if (static_cast<int64_t>(st.st_size) != m.file_size) {
          f.size_mismatches.push_back(rel);
        }
      }
    });
    if (err) return cannot("读取数据库失败: " + err.message());

    // Files against records.
    std::vector<std::string> files;
    walk(root, "thumbnails", files);
    walk(root, "originals", files);
    for (auto& rel : files) {
      if (!linked.count(rel)) f.orphans.push_back(std::move(rel));
    }

    // Leftovers of interrupted writes.
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(sfs::path(root) / ".kestrum/tmp", ec)) {
      f.tmp_leftovers.push_back(e.path().lexically_relative(root).string());
    }

    // The newest catalogue copy.
    std::vector<std::string> copies;
    for (const auto& e : sfs::directory_iterator(sfs::path(root) / ".kestrum/catalogue", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("kestrum-", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
        copies.push_back(name);
      }
    }
    std::sort(copies.begin(), copies.end());
    if (!copies.empty()) {
      f.newest_copy = ".kestrum/catalogue/" + copies.back();
      auto copy = db::ReadOnly::Open(root + "/" + f.newest_copy);
      auto check = copy.ok() ? copy.value->IntegrityCheck() : Result<std::string>{std::string(), copy.error};
      f.copy_integrity = check.ok() ? check.value : check.error.message();
      if (f.copy_integrity != "ok") f.copy_problems.push_back(f.newest_copy + ": " + f.copy_integrity);
    } else if (cfg.CatalogueBackupHours > 0) {
      f.copy_problems.push_back("no catalogue copy under .kestrum/catalogue");
    }
  }

  // Staging: chunks whose session is complete or gone, and expired sessions.
  auto sessions = cat.UploadSessions(cfg.UploadSessionTTL);
  if (!sessions.ok()) return cannot("读取数据库失败: " + sessions.error.message());
  std::map<std::string, std::string> status;
  for (const auto& s : sessions.value) {
    status[s.id] = s.status;
    if (s.expired) f.expired_sessions.push_back(s.id);
  }
  {
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(cfg.UploadTmpDir, ec)) {
      const std::string name = e.path().filename().string();
      auto it = status.find(name);
      if (it == status.end() || it->second != "pending") f.staging_leftovers.push_back(name);
    }
  }
  for (auto* list : {&f.missing_thumbnails, &f.missing_originals, &f.size_mismatches, &f.orphans, &f.tmp_leftovers,
                     &f.staging_leftovers, &f.expired_sessions}) {
    std::sort(list->begin(), list->end());
  }

  if (repair) {
    for (const auto& rel : f.orphans) {
      if (!moveOrphan(root, rel)) std::fprintf(stderr, "kestrum-check: 无法移走 %s\n", rel.c_str());
    }
    std::error_code ec;
    for (const auto& rel : f.tmp_leftovers) sfs::remove_all(sfs::path(root) / rel, ec);
    for (const auto& name : f.staging_leftovers) sfs::remove_all(sfs::path(cfg.UploadTmpDir) / name, ec);
  }

  if (json) {
    nlohmann::json j;  // keys come out in alphabetical order
    j["catalogue_copy"] = f.newest_copy.empty()
                              ? nlohmann::json(nullptr)
                              : nlohmann::json{{"integrity", f.copy_integrity}, {"newest", f.newest_copy}};
    j["expired_sessions"] = f.expired_sessions;
    j["missing_originals"] = f.missing_originals;
    j["missing_thumbnails"] = f.missing_thumbnails;
    j["orphans"] = f.orphans;
    j["problems"] = f.count();
    j["repaired"] = repair;
    j["size_mismatches"] = f.size_mismatches;
    j["staging_leftovers"] = f.staging_leftovers;
    j["tmp_leftovers"] = f.tmp_leftovers;
    j["volume"] = {{"marker_id", f.marker_id},
                   {"problems", f.volume_problems},
                   {"remembered_id", f.remembered_id}};
    std::printf("%s\n", j.dump().c_str());
  } else {
    auto print = [](const char* what, const std::vector<std::string>& list) {
      for (const auto& item : list) std::printf("%s: %s\n", what, item.c_str());
    };
    print("volume", f.volume_problems);
    print("missing thumbnail", f.missing_thumbnails);
    print("missing original", f.missing_originals);
    print("size differs from record", f.size_mismatches);
    print(repair ? "orphan (moved to .kestrum/orphans)" : "orphan", f.orphans);
    print(repair ? "temporary leftover (removed)" : "temporary leftover", f.tmp_leftovers);
    print(repair ? "staging leftover (removed)" : "staging leftover", f.staging_leftovers);
    print("expired upload session", f.expired_sessions);
    print("catalogue copy", f.copy_problems);
    if (!f.newest_copy.empty() && f.copy_problems.empty()) {
      std::printf("newest catalogue copy: %s (integrity %s)\n", f.newest_copy.c_str(), f.copy_integrity.c_str());
    }
    std::printf("volume %s, remembered %s\n", f.marker_id.empty() ? "-" : f.marker_id.c_str(),
                f.remembered_id.empty() ? "-" : f.remembered_id.c_str());
    std::printf(f.count() == 0 ? "nothing found\n" : "%zu problem(s) found\n", f.count());
  }
  return f.count() == 0 ? 0 : 1;
}
