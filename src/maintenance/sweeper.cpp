#include "maintenance/sweeper.h"

#include <set>

#include "util/log.h"

namespace kestrum::maintenance {

Sweeper::~Sweeper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sweeper::Start(std::chrono::seconds interval) {
  thread_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      RunOnce(false);
      lock.lock();
    }
  });
}

Sweeper::Report Sweeper::RunOnce(bool at_start) {
  Report r;
  // One process at a time among those sharing the catalogue; the others
  // skip this round.
  auto ran = db_.Exclusive("sweep", [&] { r = sweep(at_start); });
  if (!ran.ok()) log::Line("[sweep] 无法确定由哪个进程清理: " + ran.error.message());
  return r;
}

Sweeper::Report Sweeper::sweep(bool at_start) {
  Report r;

  // Abandoned sessions: the row first, so that a chunk or finalize arriving
  // from now on gets 404; then the chunks, unless a finalize that read the
  // session before is still joining them.
  if (session_ttl_ > 0) {
    auto expired = db_.DeleteExpiredUploadSessions(session_ttl_);
    if (!expired.ok()) log::Line("[sweep] 删除过期上传会话失败: " + expired.error.message());
    r.sessions = static_cast<int64_t>(expired.value.size());
  }

  // Staged chunks whose session is complete or gone.
  for (const std::string& id : storage_.StagedSessions()) {
    if (storage_.IsFinalizing(id)) continue;
    auto s = db_.GetUploadSession(id);
    if (!s.ok()) continue;  // the store cannot tell: keep them
    if (s.value && s.value->Status == "pending") continue;
    auto swept = storage_.RemoveStagedSession(id);
    r.staged_dirs += swept.entries;
    r.bytes += swept.bytes;
  }

  // Temporary files of interrupted writes, only on our own volume.
  if (storage_.Available()) {
    // At start every temporary file is a leftover of this process, unless
    // other processes share the tree and may be writing theirs.
    const bool all = at_start && !db_.Shared();
    auto swept = storage_.SweepTemporaryFiles(all ? std::chrono::seconds(0) : std::chrono::hours(24));
    r.temp_entries = swept.entries;
    r.bytes += swept.bytes;
  }

  if (!r.empty()) {
    log::Printf("🧹 清理: 临时文件 {} 个, 过期上传会话 {} 个, 暂存目录 {} 个, 共 {} 字节", r.temp_entries, r.sessions,
                r.staged_dirs, r.bytes);
  }
  return r;
}

}  // namespace kestrum::maintenance
