/*
 * Gathers what does not fit between a storage root, a staging directory and a catalogue into one
 * CheckFindings, and optionally tidies some of it. RunCheck drives the helpers in a fixed order:
 * volume, files and copies, staging, settling filter, sort, repair. An Error from a helper ends
 * the run, while a fault in the library is only appended to a list. The trees, tmp and copies are
 * read only if the volume step added no problem, and repair acts only on lists the settling filter
 * has already thinned.
 */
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

#include "db/catalogue_view.h"
#include "db/sqlite/readonly.h"
#include "maintenance/check_files.h"
#include "storage/volume.h"

namespace kestrum::maintenance {
namespace {

namespace sfs = std::filesystem;

// Moves root/rel to root/.kestrum/orphans/rel.
bool moveOrphan(const std::string& root, const std::string& rel) {
  // The tree-relative path is kept, so originals/d9/x lands at .kestrum/orphans/originals/d9/x and
  // equal file names from different directories do not meet. Both ends lie under root because
  // rename cannot cross file systems; such a failure returns false like any other.
  std::error_code ec;
  const sfs::path to = sfs::path(root) / ".kestrum/orphans" / rel;
  sfs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  return ::rename((sfs::path(root) / rel).c_str(), to.c_str()) == 0;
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
Error checkFiles(const std::string& root, const db::CatalogueView& cat, CheckFindings& f) {
  FileCheck files;
  Error err = cat.ForEachMedia([&](const db::CatalogueView::MediaFiles& m) {
    files.AddThumbnail(m.thumbnail_link);
    // An original is expected only when the record's flag says so; with the flag off, a file at
    // that link counts as an orphan.
    if (m.has_original) files.AddOriginal(m.original_link, m.file_size);
  });
  if (err) return Error("读取数据库失败: " + err.message());
  // Run works relative to this descriptor but does not close it, so it has to stay open until Run
  // returns.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Error(root + ": " + std::strerror(errno));
  FileFindings found = files.Run(root_fd);
  ::close(root_fd);
  f.missing_thumbnails = std::move(found.missing_thumbnails);
  f.missing_originals = std::move(found.missing_originals);
  f.size_mismatches = std::move(found.size_mismatches);
  f.orphans = std::move(found.orphans);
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
Error checkStaging(const CheckOptions& o, const db::CatalogueView& cat, CheckFindings& f) {
  auto sessions = cat.UploadSessions(o.upload_session_ttl);
  if (!sessions.ok()) return Error("读取数据库失败: " + sessions.error.message());
  std::map<std::string, std::string> status;
  for (const auto& s : sessions.value) {
    // Expiry and leftovers are judged separately: an expired session that is still "pending" is
    // listed as expired, yet its staging entry is not a leftover.
    status[s.id] = s.status;
    if (s.expired) f.expired_sessions.push_back(s.id);
  }
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(o.upload_tmp_dir, ec)) {
    const std::string name = e.path().filename().string();
    auto it = status.find(name);
    if (it == status.end() || it->second != "pending") f.staging_leftovers.push_back(name);
  }
  return Error();
}

// Keeps the paths (under base) that changed before the cutoff (seconds
// since the epoch): what changed since may be a running server's work in
// progress. A path that is gone is dropped too.
void keepSettled(const std::string& base, time_t cutoff, std::vector<std::string>& paths) {
  // With the clock at 10000 and 3600 settling seconds the cutoff is 6400: a change at 6399 is kept
  // in the list, one at 6400 is dropped. lstat takes the time of the entry itself, so a symbolic
  // link is not followed and a directory counts by its own time, not that of the files in it.
  std::erase_if(paths, [&](const std::string& rel) {
    struct stat st;
    return ::lstat((base + "/" + rel).c_str(), &st) != 0 || st.st_mtime >= cutoff;
  });
}

// The lists are left as they were, so the caller still sees what was found. The ec overloads keep
// a failed removal from throwing and stopping the rest.
void repair(const CheckOptions& o, CheckFindings& f) {
  const std::string& root = o.storage_root;
  for (const auto& rel : f.orphans) {
    if (!moveOrphan(root, rel)) f.repair_failures.push_back("无法移走 " + rel);
  }
  std::error_code ec;
  for (const auto& rel : f.tmp_leftovers) sfs::remove_all(sfs::path(root) / rel, ec);
  for (const auto& name : f.staging_leftovers) sfs::remove_all(sfs::path(o.upload_tmp_dir) / name, ec);
}

}  // namespace

// Repair failures are not counted, since each one concerns an orphan that is already in the sum.
size_t CheckFindings::count() const {
  return missing_thumbnails.size() + missing_originals.size() + size_mismatches.size() + orphans.size() +
         tmp_leftovers.size() + staging_leftovers.size() + expired_sessions.size() + volume_problems.size() +
         copy_problems.size();
}

Result<CheckFindings> RunCheck(const CheckOptions& o) {
  Result<CheckFindings> r;
  CheckFindings& f = r.value;
  const std::string& root = o.storage_root;

  // Checked before opening so that the error carries the path and the system's reason. With a
  // database URL the file is not consulted.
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

  if ((r.error = checkVolume(root, cat, f))) return r;
  if (f.volume_problems.empty()) {
    if ((r.error = checkFiles(root, cat, f))) return r;
    // Leftovers of interrupted writes.
    std::error_code ec;
    // Only the top level is listed, so a whole subdirectory is one leftover. Paths are made
    // relative to root, the form that keepSettled and repair prepend root to.
    for (const auto& e : sfs::directory_iterator(sfs::path(root) / ".kestrum/tmp", ec)) {
      f.tmp_leftovers.push_back(e.path().lexically_relative(root).string());
    }
    // Copies of the catalogue are made of a SQLite file only (PostgreSQL's
    // are its own tools' business).
    if (o.database_url.empty()) checkCopies(root, o.catalogue_backup_hours, f);
  }
  // Staging has its own directory and is checked even when the volume is in doubt.
  if ((r.error = checkStaging(o, cat, f))) return r;
  if (o.settle_seconds > 0) {
    // Only lists that repair acts on are filtered; missing files and size mismatches are reported
    // however recent they are.
    const time_t cutoff = ::time(nullptr) - static_cast<time_t>(o.settle_seconds);
    keepSettled(root, cutoff, f.orphans);
    keepSettled(root, cutoff, f.tmp_leftovers);
    keepSettled(o.upload_tmp_dir, cutoff, f.staging_leftovers);
  }

  for (auto* list : {&f.missing_thumbnails, &f.missing_originals, &f.size_mismatches, &f.orphans, &f.tmp_leftovers,
                     &f.staging_leftovers, &f.expired_sessions}) {
    std::sort(list->begin(), list->end());
  }
  if (o.repair) repair(o, f);
  return r;
}

}  // namespace kestrum::maintenance
