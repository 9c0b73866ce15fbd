/*
 * Runs start-up schema steps and reports their progress when the media table already holds
 * records. The first step counts the records, and that count decides for all later steps whether
 * they are logged. The first logged step also starts the clock for the total and turns on both
 * ShrinkLog and the destructor's closing line.
 */
#include "db/sqlite/upgrade.h"

#include <fmt/format.h>

#include "util/log.h"

namespace kestrum::db {
namespace {

constexpr const char* kIndexExists = "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?";
constexpr const char* kRecords = "SELECT COUNT(*) FROM media";

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

UpgradeLog::~UpgradeLog() {
  if (logged_) log::Printf("[db] 数据库准备完成，共用时 {:.1f} 秒", secondsSince(started_));
}

Error UpgradeLog::Step(const std::string& what, const std::function<Error()>& step) {
  // A failed count is taken as 0, so the step still runs, only unlogged. The block returns the
  // counting connection before the step leases its own.
  if (!records_) {
    Query q(pool_, kRecords, false);
    records_ = q.Next() ? q.Int(0) : 0;
  }
  if (*records_ <= 0) return step();
  if (!logged_) {
    logged_ = true;
    started_ = std::chrono::steady_clock::now();
    log::Printf("[db] 数据库里已有 {} 条记录，这次启动要补建索引、计数或统计，可能需要几分钟", *records_);
  }
  log::Printf("[db] 正在{}…", what);
  const auto t0 = std::chrono::steady_clock::now();
  Error err = step();
  if (err) {
    log::Printf("[db] {}失败: {}", what, err.message());
  } else {
    log::Printf("[db] {}完成（{:.1f} 秒）", what, secondsSince(t0));
  }
  return err;
}

void UpgradeLog::ShrinkLog() {
  if (!logged_) return;
  Query q(pool_, "PRAGMA wal_checkpoint(TRUNCATE)", false);
  // One row: busy (1 when a reader kept the log from being emptied), the
  // log's frames, the frames copied.
  if (q.Next() && q.Int(0) == 0) return;
  log::Printf("[db] 预写日志未能清空，稍后再缩小{}", q.error() ? ": " + q.error().message() : std::string());
}

Error UpgradeLog::CreateIndex(const char* name, const char* sql) {
  bool exists = false;
  {
    Query q(pool_, kIndexExists, false);
    q.Bind(name);
    exists = q.Next();
    if (q.error()) return q.error();
  }
  auto create = [&] { return Query(pool_, sql, false).Run(); };
  // The statement does nothing for an index that exists, so it skips Step and the record count
  // that goes with it.
  if (exists) return create();
  return Step(fmt::format("建立索引 {}", name), create);
}

}  // namespace kestrum::db
