/*
 * Collects input in a buffer, hashes each read and writes full buffers at a running offset. In
 * direct mode two buffers alternate: the caller fills one while a thread, started with the first
 * full block, writes the other. In plain mode the caller writes its single buffer itself. mu_
 * guards the job fields, stop_ and err_, while cur_, fill_ and offset_ belong to the caller's
 * thread. A failed background write stays in err_ and comes back from the next submit or Finish.
 */
#include "storage/join_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "storage/fs.h"

namespace kestrum::storage {
namespace {

constexpr size_t kAlign = 4096;  // covers every logical block size in use

// Turns direct writes off for fd; false when they stay on.
bool plainWrites(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
#if defined(O_DIRECT)
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
#else
  return flags >= 0;
#endif
}

}  // namespace

JoinWriter::JoinWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
#if defined(O_DIRECT)
  const int flags = ::fcntl(fd_, F_GETFL);
  direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
#endif
  // Plain writes go through one smaller buffer.
  const size_t size = direct_ ? kBlock : (1 << 20);
  for (int i = 0; i < (direct_ ? 2 : 1); ++i) {
    buf_[i] = static_cast<char*>(std::aligned_alloc(kAlign, size));
    if (buf_[i] == nullptr) throw std::bad_alloc();
  }
}

JoinWriter::~JoinWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::free(buf_[0]);
  std::free(buf_[1]);
}

Error JoinWriter::writeAt(const char* p, size_t n, int64_t at) {
  bool plain = !direct_;
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    // A short direct write can also leave an unaligned rest that draws EINVAL. direct_ stays set
    // and goes on choosing buffer size and threading.
    if (w < 0 && errno == EINVAL && !plain) {
      // The file system took the flag but refuses the write: plain writes.
      plain = true;
      if (!plainWrites(fd_)) return Error(fs::ErrnoText("write", path_, EINVAL));
      continue;
    }
    if (w < 0) return Error(fs::ErrnoText("write", path_, errno));
    // No progress would loop forever, and errno says nothing here.
    if (w == 0) return Error(fs::ErrnoText("write", path_, EIO));
    p += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

void JoinWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return job_ >= 0 || stop_; });
    // A pending job wins over stop_, so a block already handed over is still written.
    if (job_ < 0) return;
    const char* p = buf_[job_];
    const size_t n = job_len_;
    const int64_t at = job_at_;
    lock.unlock();
    Error err = writeAt(p, n, at);
    lock.lock();
    if (err && !err_) err_ = std::move(err);
    job_ = -1;
    cv_.notify_all();
  }
}

Error JoinWriter::waitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return job_ < 0; });
  return err_;
}

Error JoinWriter::submit(size_t n) {
  // Once idle, the other buffer is free too, so flipping cur_ below gives the caller one that
  // nobody reads.
  if (Error err = waitIdle()) return err;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    std::lock_guard lock(mu_);
    job_ = cur_;
    job_len_ = n;
    job_at_ = offset_;
  }
  cv_.notify_all();
  offset_ += static_cast<int64_t>(n);
  cur_ ^= 1;
  fill_ = 0;
  return Error();
}

Error JoinWriter::AppendFrom(int in, const std::string& in_path, util::Sha256& hash) {
  const size_t size = direct_ ? kBlock : (1 << 20);
  for (;;) {
    char* at = buf_[cur_] + fill_;
    // The buffer is never full here, so 0 means end of input. A partial fill carries over: after a
    // chunk of 3 MiB + 1 in direct mode, the next supplies 1048575 bytes to complete the block.
    ssize_t n = ::read(in, at, size - fill_);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fs::ErrnoText("read", in_path, errno));
    }
    hash.Update(at, static_cast<size_t>(n));
    fill_ += static_cast<size_t>(n);
    if (fill_ < size) continue;
    if (direct_) {
      if (Error err = submit(fill_)) return err;
    } else {
      if (Error err = writeAt(buf_[0], fill_, offset_)) return err;
      offset_ += static_cast<int64_t>(fill_);
      fill_ = 0;
    }
  }
}

Error JoinWriter::Finish() {
  if (Error err = waitIdle()) return err;
  if (fill_ == 0) return Error();
  // Whole aligned blocks still go direct; the rest cannot.
  const size_t whole = direct_ ? fill_ / kAlign * kAlign : 0;
  // In direct mode a fill_ of 10000 gives 8192 here and leaves 1808 bytes for the plain write.
  if (whole > 0) {
    if (Error err = writeAt(buf_[cur_], whole, offset_)) return err;
  }
  if (whole < fill_) {
    if (direct_ && !plainWrites(fd_)) return Error(fs::ErrnoText("write", path_, EINVAL));
    if (Error err = writeAt(buf_[cur_] + whole, fill_ - whole, offset_ + static_cast<int64_t>(whole))) return err;
  }
  offset_ += static_cast<int64_t>(fill_);
  fill_ = 0;
  return Error();
}

}  // namespace kestrum::storage
