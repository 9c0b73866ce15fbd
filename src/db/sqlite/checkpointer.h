#pragma once
// Copies the write-ahead log back into the database file on a thread of its
// own. SQLite's automatic checkpoint runs inside whichever commit takes the
// log past its limit: that writer pays for writing every logged page a
// second time and for the fsync, about half the time of a registration on
// a large library. Here a commit past the same limit (kFrames pages) only
// signals, and one thread, with a connection of its own, runs the same
// passive checkpoint beside the writers; the log is synced as often as
// before, so what a power cut can take back is unchanged. The log starts
// over only when a writer finds it wholly copied, which a thread copying
// beside a steady writer seldom leaves it: at kInPlaceFrames the committing
// connection copies the rest itself (after the thread's run, if one is
// under way), as SQLite would have.
//
// Thread-safe. Made and destroyed with its Pool; the thread starts with the
// first checkpoint wanted and stops in the destructor.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kestrum::db {

class Checkpointer {
 public:
  // SQLite's own default for its automatic checkpoint.
  static constexpr int kFrames = 1000;
  // Where the committing connection copies the rest itself.
  static constexpr int kInPlaceFrames = 2 * kFrames;

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the signal on a connection in place of the automatic checkpoint.
  void Watch(sqlite3* db);

  // Checkpoints run so far (passive ones that could not copy everything
  // because of readers included).
  uint64_t Runs();

 private:
  static int onCommit(void* self, sqlite3* db, const char* name, int frames);
  void want(sqlite3* db, const char* name);
  void inPlace(sqlite3* db, const char* name);
  void run();

  const std::string path_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // a checkpoint ended
  std::thread thread_;   // guarded by mu_ until stopping_
  bool wanted_ = false;  // guarded by mu_
  bool running_ = false;  // a checkpoint runs; guarded by mu_
  bool stopping_ = false;
  bool no_thread_ = false;  // the thread could not be made: checkpoint in place
  uint64_t runs_ = 0;       // guarded by mu_
};

}  // namespace kestrum::db
