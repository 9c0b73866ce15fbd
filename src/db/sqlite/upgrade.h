#pragma once
// Progress of the start-up work that reads every record: an index or a count
// table added to a library that already holds records, and the planner
// statistics. On a library of a million records the first start after an
// upgrade spends minutes there; each such step is logged before it starts
// and with its time after, so that the start does not look hung. Nothing is
// logged for an empty library (a new installation, the tests). Used by Init
// on its one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/sqlite/sqlite.h"

namespace kestrum::db {

class UpgradeLog {
 public:
  explicit UpgradeLog(Pool& pool) : pool_(pool) {}
  // Logs the total time when a step was logged.
  ~UpgradeLog();
  UpgradeLog(const UpgradeLog&) = delete;
  UpgradeLog& operator=(const UpgradeLog&) = delete;

  // Runs step; what names it in the log ("建立索引 idx_media_sync").
  Error Step(const std::string& what, const std::function<Error()>& step);

  // Runs a CREATE INDEX IF NOT EXISTS statement as a step when the index
  // named is missing, and quietly when it is there already.
  Error CreateIndex(const char* name, const char* sql);

  // Whether a step read the records (and wrote its work through the log).
  bool Worked() const { return logged_; }

  // After steps that worked: copies the write-ahead log into the database
  // and empties its file. A rebuilt index or a filled tally passes through
  // the log whole (tens of MB at a million records), and SQLite keeps the
  // log file at its largest size once written. A reader of another process
  // holding the log is no fault: the log then shrinks at a later restart
  // (journal_size_limit).
  void ShrinkLog();

 private:
  Pool& pool_;
  std::optional<int64_t> records_;  // counted at the first step
  bool logged_ = false;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kestrum::db
