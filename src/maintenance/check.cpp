#include "maintenance/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "db/catalogue_view.h"
#include "db/sqlite/readonly.h"
#include "maintenance/check_files.h"
#include "storage/nofollow.h"
#include "storage/volume.h"

namespace kestrum::maintenance {
namespace {

namespace sfs = std::filesystem;

using storage::Dir;

// The directories the check reads and the repair changes, each held open
// from the moment it was found, so that what is removed or moved is what
// was looked at. Null where there is none (or it was refused).
struct Places {
  std::shared_ptr<const Dir> root, tmp, staging;
  std::set<std::string> links;  // refused: links where a directory belongs
};

// Opens the directory rel beneath start (never through a link), made when
// create is set, or notes the link that stands in its way (as prefix + the
// path to it). A failure other than a link or a missing directory goes to
// *failure.
std::shared_ptr<const Dir> openBelow(const Dir& start, const std::string& rel, const std::string& label, bool create,
                                     const std::string& prefix, Places& p, std::string* failure) {
  storage::OpenedDir d = storage::OpenDirNoFollow(start.fd(), rel, label, create);
  if (d.link) p.links.insert(prefix + *d.link);
  if (!d.dir && failure != nullptr) *failure = d.error.message();
  return d.dir;
}

// The volume: the marker on the disk and the id the catalogue remembers.
Error checkVolume(const std::string& root, const db::CatalogueView& cat, CheckFindings& f) {
  // The two reads fail differently: a catalogue that cannot be read ends the check, while an
  // unreadable marker is itself a finding.
  auto marker = storage::ReadVolumeID(root);
  auto remembered = cat.Setting("volume_id");
  if (!remembered.ok()) return Error("读取数据库失败: " + remembered.error.message());
  if (!marker.ok()) {
    f.volume_problems.push_back("volume marker unreadable: " + marker.error.message());
  } else if (marker.value) {
    f.marker_id = *marker.value;
  }
  if (remembered.value) f.remembered_id = *remembered.value;
  if (marker.ok() && !marker.value) f.volume_problems.push_back("no volume marker at " + std::string(storage::kVolumeMarker));
  // Ids are compared only when both are known. A catalogue that remembers no id therefore adds no
  // problem here.
  if (!f.marker_id.empty() && !f.remembered_id.empty() && f.marker_id != f.remembered_id) {
    f.volume_problems.push_back("volume marker " + f.marker_id + " is not the remembered " + f.remembered_id);
  }
  return Error();
}

// Records against files.
Error checkFiles(const Dir& root, const db::CatalogueView& cat, CheckFindings& f, Places& p) {
  FileCheck files;
  Error err = cat.ForEachMedia([&](const db::CatalogueView::MediaFiles& m) {
    files.AddThumbnail(m.thumbnail_link);
    if (m.has_original) files.AddOriginal(m.original_link, m.file_size);
  });
  if (err) return Error("读取数据库失败: " + err.message());
  FileFindings found = files.Run(root.fd());
  f.missing_thumbnails = std::move(found.missing_thumbnails);
  f.missing_originals = std::move(found.missing_originals);
  f.size_mismatches = std::move(found.size_mismatches);
  f.orphans = std::move(found.orphans);
  p.links.insert(found.links.begin(), found.links.end());
  return Error();
}

// The newest catalogue copy and its integrity.
void checkCopies(const std::string& root, int64_t backup_hours, CheckFindings& f) {
  std::error_code ec;
  std::vector<std::string> copies;
  // With ec given, a directory that cannot be opened yields an empty loop, which leads to the "no
  // catalogue copy" branch below.
  for (const auto& e : sfs::directory_iterator(sfs::path(root) / ".kestrum/catalogue", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kestrum-", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
      copies.push_back(name);
    }
  }
  // The newest copy is the last by name, not by file time, so the names have to sort in order of
  // age.
  std::sort(copies.begin(), copies.end());
  if (!copies.empty()) {
    f.newest_copy = ".kestrum/catalogue/" + copies.back();
    auto copy = db::ReadOnly::Open(root + "/" + f.newest_copy);
    // A copy that cannot be opened passes its error text on as the integrity result. Anything
    // other than SQLite's "ok" then becomes a copy problem.
    auto check = copy.ok() ? copy.value->IntegrityCheck() : Result<std::string>{std::string(), copy.error};
    f.copy_integrity = check.ok() ? check.value : check.error.message();
    if (f.copy_integrity != "ok") f.copy_problems.push_back(f.newest_copy + ": " + f.copy_integrity);
  } else if (backup_hours > 0) {
    f.copy_problems.push_back("no catalogue copy under .kestrum/catalogue");
  }
}

// Staging: chunks whose session is complete or gone, and expired sessions.
Error checkStaging(const CheckOptions& o, const db::CatalogueView& cat, CheckFindings& f, Places& p) {
  auto sessions = cat.UploadSessions(o.upload_session_ttl);
  if (!sessions.ok()) return Error("读取数据库失败: " + sessions.error.message());
  std::map<std::string, std::string> status;
  for (const auto& s : sessions.value) {
    status[s.id] = s.status;
    if (s.expired) f.expired_sessions.push_back(s.id);
  }
  // The staging directory itself is the administrator's choice of place, but
  // it usually lies in a directory of the service account, who could have
  // put a link there: the repair never follows one.
  storage::OpenedDir staging = storage::OpenConfiguredDir(o.upload_tmp_dir, !o.repair);
  if (staging.link) p.links.insert(*staging.link);
  if (!staging.dir) return Error();
  p.staging = staging.dir;
  for (const auto& name : storage::ListNames(*p.staging)) {
    auto it = status.find(name);
    if (it == status.end() || it->second != "pending") f.staging_leftovers.push_back(name);
  }
  return Error();
}

// Keeps the entries (rel beneath dir) that changed before the cutoff
// (seconds since the epoch): what changed since may be a running server's
// work in progress. An entry that is gone is dropped too. Links are not
// followed.
void keepSettled(const Dir* dir, const std::string& prefix, time_t cutoff, std::vector<std::string>& rels) {
  std::erase_if(rels, [&](const std::string& rel) {
    struct stat st;
    return dir == nullptr || ::fstatat(dir->fd(), rel.substr(prefix.size()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
           st.st_mtime >= cutoff;
  });
}

// Moves orphans to .kestrum/orphans and removes leftovers, each through the
// descriptor of the directory it was found in (opened again, without
// following links, for an orphan).
void repairAt(const CheckOptions& o, Places& p, CheckFindings& f) {
  const std::string& root = o.storage_root;
  if (p.root && !f.orphans.empty()) {
    std::string why;
    auto orphans = openBelow(*p.root, ".kestrum/orphans", root, true, "", p, &why);
    for (const auto& rel : f.orphans) {
      const size_t slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      const std::string name = rel.substr(slash + 1);
      std::shared_ptr<const Dir> from, to;
      if (orphans) {
        from = openBelow(*p.root, parent, root, false, "", p, &why);
        if (from) to = openBelow(*orphans, parent, root + "/.kestrum/orphans", true, ".kestrum/orphans/", p, &why);
      }
      if (from && to) {
        Error err = storage::MoveEntry(*from, name, *to, root + "/" + parent);
        if (!err) continue;
        why = err.message();
      }
      f.repair_failures.push_back("无法移走 " + rel + "（" + why + "）");
    }
  }
  for (const auto& rel : f.tmp_leftovers) {
    const std::string name = rel.substr(rel.rfind('/') + 1);
    if (!p.tmp) break;
    if (Error err = storage::RemoveEntry(*p.tmp, name, root + "/.kestrum/tmp")) {
      f.repair_failures.push_back("无法删除 " + rel + "（" + err.message() + "）");
    }
  }
  for (const auto& name : f.staging_leftovers) {
    if (!p.staging) break;
    if (Error err = storage::RemoveEntry(*p.staging, name, o.upload_tmp_dir)) {
      f.repair_failures.push_back("无法删除 " + name + "（" + err.message() + "）");
    }
  }
}

// The root as a check sees it: through a link only when nothing is changed.
std::shared_ptr<const Dir> openRoot(const CheckOptions& o, Places& p, Error* error) {
  storage::OpenedDir d = storage::OpenConfiguredDir(o.storage_root, !o.repair);
  if (d.link) p.links.insert(*d.link);
  if (!d.dir && !d.link && error != nullptr) *error = Error(o.storage_root + ": " + d.error.message());
  return d.dir;
}

}  // namespace

size_t CheckFindings::count() const {
  return missing_thumbnails.size() + missing_originals.size() + size_mismatches.size() + orphans.size() +
         tmp_leftovers.size() + staging_leftovers.size() + expired_sessions.size() + volume_problems.size() +
         copy_problems.size() + links.size();
}

void Repair(const CheckOptions& options, CheckFindings& f) {
  CheckOptions o = options;
  o.repair = true;
  Places p;
  p.root = openRoot(o, p, nullptr);
  if (p.root) p.tmp = openBelow(*p.root, ".kestrum/tmp", o.storage_root, false, "", p, nullptr);
  storage::OpenedDir staging = storage::OpenConfiguredDir(o.upload_tmp_dir, false);
  if (staging.link) p.links.insert(*staging.link);
  p.staging = staging.dir;
  repairAt(o, p, f);
  p.links.insert(f.links.begin(), f.links.end());
  f.links.assign(p.links.begin(), p.links.end());
}

Result<CheckFindings> RunCheck(const CheckOptions& o) {
  Result<CheckFindings> r;
  CheckFindings& f = r.value;
  const std::string& root = o.storage_root;

  if (o.database_url.empty() && ::access(o.db_file.c_str(), R_OK) != 0) {
    r.error = Error(o.db_file + ": " + std::strerror(errno));
    return r;
  }
  auto opened = db::CatalogueView::Open(db::Location{o.database_url, o.db_file, 1});
  if (!opened.ok()) {
    r.error = Error("打开数据库失败: " + opened.error.message());
    return r;
  }
  const db::CatalogueView& cat = *opened.value;

  Places p;
  if ((r.error = checkVolume(root, cat, f))) return r;
  if (f.volume_problems.empty()) {
    Error err;
    p.root = openRoot(o, p, &err);
    if ((r.error = err)) return r;
    if (p.root) {
      if ((r.error = checkFiles(*p.root, cat, f, p))) return r;
      // Leftovers of interrupted writes.
      p.tmp = openBelow(*p.root, ".kestrum/tmp", root, false, "", p, nullptr);
      if (p.tmp) {
        for (const auto& name : storage::ListNames(*p.tmp)) f.tmp_leftovers.push_back(".kestrum/tmp/" + name);
      }
      // Copies of the catalogue are made of a SQLite file only (PostgreSQL's
      // are its own tools' business).
      if (o.database_url.empty()) checkCopies(root, o.catalogue_backup_hours, f);
    }
  }
  if ((r.error = checkStaging(o, cat, f, p))) return r;
  if (o.settle_seconds > 0) {
    const time_t cutoff = ::time(nullptr) - static_cast<time_t>(o.settle_seconds);
    keepSettled(p.root.get(), "", cutoff, f.orphans);
    keepSettled(p.tmp.get(), ".kestrum/tmp/", cutoff, f.tmp_leftovers);
    keepSettled(p.staging.get(), "", cutoff, f.staging_leftovers);
  }

  for (auto* list : {&f.missing_thumbnails, &f.missing_originals, &f.size_mismatches, &f.orphans, &f.tmp_leftovers,
                     &f.staging_leftovers, &f.expired_sessions}) {
    std::sort(list->begin(), list->end());
  }
  if (o.repair) repairAt(o, p, f);
  f.links.assign(p.links.begin(), p.links.end());
  return r;
}

}  // namespace kestrum::maintenance
