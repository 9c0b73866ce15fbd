#include "maintenance/catalogue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "db/sqlite/store.h"
#include "util/log.h"

namespace kestrum::maintenance {
namespace {

constexpr const char* kDir = ".kestrum/catalogue";
constexpr size_t kKeep = 7;
constexpr std::string_view kPrefix = "kestrum-", kSuffix = ".db";

// "kestrum-20250320-140509.db" for a UTC time.
std::string copyName(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "kestrum-%Y%m%d-%H%M%S.db", &tm);
  return buf;
}

// The time a copy's name gives, or -1 for another name.
std::time_t copyTime(const std::string& name) {
  std::tm tm{};
  // The length check rejects shortened fields, which strptime alone would accept.
  if (name.size() != copyName(0).size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  const char* end = ::strptime(name.c_str() + kPrefix.size(), "%Y%m%d-%H%M%S", &tm);
  if (end == nullptr || std::string_view(end) != kSuffix) return -1;
  return ::timegm(&tm);
}

// The copies in the directory, oldest first.
std::vector<std::string> copies(const storage::Storage& storage) {
  std::vector<std::string> out;
  for (auto& name : storage.ListUnderRoot(kDir)) {
    if (copyTime(name) >= 0) out.push_back(std::move(name));
  }
  // Fixed-width fields, year first, make name order the same as time order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

CatalogueCopier::~CatalogueCopier() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the thread cannot miss it between testing stop_ and going to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<std::string> CatalogueCopier::CopyNow() {
  if (!storage_.Available()) {
    log::Line("[catalogue] 存储卷不可用，跳过这次目录副本");
    return {std::string(), Error("volume away")};
  }
  std::string name = copyName(std::time(nullptr));
  const std::string temp = storage_.TemporaryPath("catalogue");
  // Copies are of the process's own SQLite file; a shared catalogue
  // (PostgreSQL) is copied with PostgreSQL's own tools (pg_dump).
  const auto* file = dynamic_cast<const db::SQLiteDB*>(&db_);
  if (file == nullptr) return {std::string(), Error("catalogue copies are made with PostgreSQL's own tools (pg_dump)")};
  if (Error err = file->CopyTo(temp)) {
    storage_.RemoveUnderRoot(".kestrum/tmp/" + temp.substr(temp.rfind('/') + 1));
    log::Line("[catalogue] 写目录副本失败: " + err.message());
    return {std::string(), err};
  }
  if (Error err = storage_.PublishTemporary(temp, std::string(kDir) + "/" + name)) {
    log::Line("[catalogue] 写目录副本失败: " + err.message());
    return {std::string(), err};
  }
  auto all = copies(storage_);
  for (size_t i = 0; i + kKeep < all.size(); ++i) storage_.RemoveUnderRoot(std::string(kDir) + "/" + all[i]);
  log::Line("💾 目录副本已写入: " + std::string(kDir) + "/" + name);
  return {std::move(name), Error()};
}

void CatalogueCopier::Start() {
  if (every_.count() <= 0) return;
  // A shared catalogue lives in PostgreSQL, whose own tools copy it.
  if (db_.Shared()) return;
  thread_ = std::thread([this] {
    // Below the request threads: a copy may take a while and should not
    // slow the answers down.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    auto all = copies(storage_);
    const std::time_t newest = all.empty() ? 0 : copyTime(all.back());
    const auto age = std::chrono::seconds(std::time(nullptr) - newest);
    // With a 24-hour interval and a newest copy 20 hours old, the first wait is 4 hours; with no
    // copy, newest is 0 and the wait is zero.
    std::chrono::seconds wait = age >= every_ ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(every_) - age;
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, wait, [this] { return stop_; })) {
      // Released while copying so the destructor can set stop_ meanwhile; its join still waits for
      // the copy to end.
      lock.unlock();
      (void)CopyNow();
      lock.lock();
      wait = every_;
    }
  });
}

}  // namespace kestrum::maintenance
