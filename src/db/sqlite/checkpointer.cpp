#include "db/sqlite/checkpointer.h"

#include <system_error>
#include <utility>

namespace kestrum::db {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::Watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::onCommit, this); }

uint64_t Checkpointer::Runs() {
  std::lock_guard lock(mu_);
  return runs_;
}

int Checkpointer::onCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  if (frames >= kInPlaceFrames) {
    c->inPlace(db, name);
  } else if (frames >= kFrames) {
    c->want(db, name);
  }
  return SQLITE_OK;
}

// Waits for the thread's checkpoint, if one runs (a second one at the same
// time would find the log busy and copy nothing), then copies what is left.
void Checkpointer::inPlace(sqlite3* db, const char* name) {
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !running_; });
    running_ = true;
    ++runs_;
  }
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  idle_.notify_all();
}

void Checkpointer::want(sqlite3* db, const char* name) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!no_thread_) {
      wanted_ = true;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          no_thread_ = true;
        }
      }
    }
    if (!no_thread_) {
      wake_.notify_one();
      return;
    }
  }
  // No thread to be had: as SQLite's automatic checkpoint would.
  inPlace(db, name);
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    if (running_) continue;  // a writer copies the log now
    running_ = true;
    lock.unlock();
    // A new connection looks at the log only once it has read the file.
    if (db == nullptr &&
        (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                         nullptr) != SQLITE_OK ||
         sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)) {
      sqlite3_close_v2(db);  // tried again at the next signal
      db = nullptr;
    }
    if (db != nullptr) {
      // Waits for nothing: whatever readers still need stays in the log.
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
    running_ = false;
    ++runs_;
    idle_.notify_all();
  }
  lock.unlock();
  sqlite3_close_v2(db);
}

}  // namespace kestrum::db
