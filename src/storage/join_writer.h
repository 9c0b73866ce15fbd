#pragma once
// The output side of a join: appends the bytes of chunk files to the joined
// file, hashing them on the way.
//
// Where the file system takes direct writes, whole aligned blocks go to the
// disk past the page cache, written by a thread of the writer's own while
// the caller reads and hashes the next block. A joined original is not read
// again soon, and copying it into the page cache only for the sync to write
// it out costs more than the disk takes to write it. The last partial block,
// and every write on a file system without direct writes, go through plain
// writes. Either way the caller syncs the file afterwards as before.
//
// One join per writer, used from one thread.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.h"
#include "util/sha256.h"

namespace kestrum::storage {

class JoinWriter {
 public:
  // fd: the joined file, open for writing at offset 0; path names it in
  // error texts. Neither is owned.
  JoinWriter(int fd, std::string path);
  ~JoinWriter();  // waits for a write in flight; what is buffered is dropped
  JoinWriter(const JoinWriter&) = delete;
  JoinWriter& operator=(const JoinWriter&) = delete;

  // Appends everything from in (read to its end) and gives it to hash.
  Error AppendFrom(int in, const std::string& in_path, util::Sha256& hash);

  // Writes what is still buffered; afterwards the file holds every byte
  // appended, in order. Call once, last.
  Error Finish();

 private:
  static constexpr size_t kBlock = 4 << 20;  // measured: 1-2 MiB direct writes ran at half the speed

  Error submit(size_t n);  // hands buf_[cur_] to the writer thread
  Error waitIdle();        // for the write in flight; gives back the first failure
  void run();              // the writer thread
  Error writeAt(const char* p, size_t n, int64_t at);

  int fd_;
  std::string path_;
  bool direct_ = false;
  char* buf_[2] = {nullptr, nullptr};
  int cur_ = 0;
  size_t fill_ = 0;
  int64_t offset_ = 0;  // where the next submitted block goes

  std::mutex mu_;
  std::condition_variable cv_;
  int job_ = -1;  // buffer being written, or -1
  size_t job_len_ = 0;
  int64_t job_at_ = 0;
  bool stop_ = false;
  Error err_;
  std::thread thread_;
};

}  // namespace kestrum::storage
