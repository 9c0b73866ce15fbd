#pragma once
// Copies of the catalogue beside the photos: the database usually sits on
// the system disk and the photos on an external one, so a copy on the
// external disk keeps every record when the system disk is lost.
//
// Copies are <root>/.kestrum/catalogue/kestrum-YYYYMMDD-HHMMSS.db (UTC),
// written through a temporary name in <root>/.kestrum/tmp, synced and renamed
// into place; the newest 7 are kept. Made on a thread of its own at a lower
// CPU priority, so requests go on meanwhile.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "db/db.h"
#include "storage/storage.h"
#include "util/result.h"

namespace kestrum::maintenance {

class CatalogueCopier {
 public:
  // every_hours 0: never. db and storage must outlive the copier.
  CatalogueCopier(const db::DB& db, const storage::Storage& storage, int64_t every_hours)
      : db_(db), storage_(storage), every_(std::chrono::hours(every_hours)) {}
  ~CatalogueCopier();

  // Makes a copy now. The new copy's name, or why there is none (also
  // "volume away" while the guard says so).
  Result<std::string> CopyNow();

  // On its own thread: a copy at once when the newest is older than the
  // interval, then one every interval. Nothing on a shared catalogue
  // (PostgreSQL), which is copied with PostgreSQL's own tools.
  void Start();

 private:
  const db::DB& db_;
  const storage::Storage& storage_;
  const std::chrono::hours every_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrum::maintenance
