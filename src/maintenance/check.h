#pragma once
// kestrum-check's work: looks over a library and its catalogue (its SQLite
// file, or the catalogue in PostgreSQL) and says what does not fit. The
// catalogue is opened read-only, so a check is safe beside running servers;
// without repair nothing is changed.
//
// What it looks at: the volume marker against the id the catalogue
// remembers; records whose thumbnail or original is missing or whose
// original's size differs; files under the trees that no record links
// (orphans); leftovers in <root>/.kestrum/tmp and in staging; expired
// upload sessions; the newest catalogue copy and its integrity check. The
// trees, tmp and copies are only looked at when the root holds the library's
// own volume (on another disk every file would look missing).
//
// Repair moves orphans to <root>/.kestrum/orphans/<same relative path> and
// removes tmp and staging leftovers; nothing else is changed, and nothing
// under the trees is ever deleted.
//
// The check usually runs as root over a tree the service account can change,
// so no symbolic link is ever followed where the library keeps a directory
// (thumbnails, originals, .kestrum, .kestrum/tmp, .kestrum/orphans and the
// directories on the way to an orphan; with repair also the storage root and
// the staging directory themselves, which the configuration names): such a
// link is reported in links, and nothing is read, removed or moved through
// it. Every directory that is changed is reached relative to an open
// descriptor (storage/nofollow.h); a link found as an entry is a file to
// report, remove or move, never a directory to enter.
//
// A running server puts files in place that the catalogue names only a
// moment later (a finished upload is joined at its place before its record
// names it; a chunk lands in staging for a session made after the check read
// the sessions), so a file or staging entry changed within settle_seconds
// before the check is neither an orphan nor a leftover yet: it is left for a
// later check.

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace kestrum::maintenance {

struct CheckOptions {
  std::string storage_root, upload_tmp_dir, db_file;
  std::string database_url;  // the catalogue in PostgreSQL; db_file is then not read
  int64_t upload_session_ttl = 0;      // seconds; 0: sessions never expire
  int64_t catalogue_backup_hours = 0;  // 0: no copy is expected
  int64_t settle_seconds = 3600;       // see above; 0: everything counts
  bool repair = false;
};

struct CheckFindings {
  // Sorted. Tree paths are relative to the storage root; staging leftovers
  // and expired sessions are upload ids.
  std::vector<std::string> missing_thumbnails, missing_originals, size_mismatches, orphans;
  std::vector<std::string> tmp_leftovers, staging_leftovers, expired_sessions;
  std::vector<std::string> volume_problems;
  std::string marker_id, remembered_id;
  std::string newest_copy, copy_integrity;  // empty when there is no copy
  std::vector<std::string> copy_problems;
  // Symbolic links where a directory of the library belongs (paths
  // relative to the storage root; the configured root or staging directory
  // as configured). Sorted; kestrum-check exits 2 when there is one.
  std::vector<std::string> links;
  // What repair could not do, one text per item.
  std::vector<std::string> repair_failures;

  size_t count() const;
};

// Runs the check (and the repair when asked). An error means the library
// could not be checked; its text says why.
Result<CheckFindings> RunCheck(const CheckOptions& options);

// The repair of what a check found (RunCheck does it when options.repair is
// set), with the directories opened anew: for tests that change the library
// between the check and the repair, as the service account can. Adds to
// f.links and f.repair_failures.
void Repair(const CheckOptions& options, CheckFindings& f);

}  // namespace kestrum::maintenance
