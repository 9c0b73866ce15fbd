#pragma once
// The sweep of leftovers: temporary files of interrupted writes under
// <root>/.kestrum/tmp, upload sessions abandoned by their clients (with their
// staged chunks), and staged chunks whose session is complete or gone.
//
// Run once at start (before requests, so every temporary file is a leftover)
// and then hourly on a thread of its own. Never races a finalize: a session
// being finalized keeps its chunks, and temporary files younger than a day
// are left alone while running. Nothing under the storage root is touched
// while the volume guard says the disk is away. When several processes
// share the catalogue and the tree, one of them sweeps at a time, and a
// start removes only temporary files older than a day.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "db/db.h"
#include "storage/storage.h"

namespace kestrum::maintenance {

class Sweeper {
 public:
  // session_ttl_seconds: pending sessions older than this are deleted; 0
  // keeps them. db and storage must outlive the sweeper.
  Sweeper(const db::DB& db, const storage::Storage& storage, int64_t session_ttl_seconds)
      : db_(db), storage_(storage), session_ttl_(session_ttl_seconds) {}
  ~Sweeper();

  // What one sweep removed.
  struct Report {
    int64_t temp_entries = 0, sessions = 0, staged_dirs = 0, bytes = 0;
    bool empty() const { return temp_entries == 0 && sessions == 0 && staged_dirs == 0; }
  };

  // One sweep; at_start removes every temporary file whatever its age.
  // Logs one line when it removed anything.
  Report RunOnce(bool at_start);

  // Sweeps every interval on a thread of its own until destroyed.
  void Start(std::chrono::seconds interval = std::chrono::hours(1));

 private:
  Report sweep(bool at_start);

  const db::DB& db_;
  const storage::Storage& storage_;
  const int64_t session_ttl_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrum::maintenance
