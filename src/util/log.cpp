#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::log {
namespace {

void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to log to; drop the rest
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One thread's lines on their way out: a ring with one writer (the thread)
// and one reader at a time (whoever holds drainMu). Positions only grow;
// their difference is what waits.
struct Ring {
  static constexpr size_t kSize = 64 * 1024;  // a power of two
  char data[kSize];
  std::atomic<uint64_t> head{0};  // written by the owning thread
  std::atomic<uint64_t> tail{0};  // written by the drainer
  std::atomic<bool> orphaned{false};  // the owning thread has ended
};

std::mutex drainMu;                 // one drainer at a time; guards rings
std::vector<Ring*>& rings() {
  static auto* list = new std::vector<Ring*>();  // lives to the end, like the threads that log
  return *list;
}

// Appends every ring's waiting bytes to out and frees the rings of ended
// threads. Caller holds drainMu.
void drainLocked(std::string& out) {
  auto& list = rings();
  for (size_t i = 0; i < list.size();) {
    Ring* r = list[i];
    const bool orphaned = r->orphaned.load(std::memory_order_acquire);
    const uint64_t head = r->head.load(std::memory_order_acquire);
    uint64_t tail = r->tail.load(std::memory_order_relaxed);
    while (tail < head) {
      const size_t at = static_cast<size_t>(tail % Ring::kSize);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(head - tail, Ring::kSize - at));
      out.append(r->data + at, n);
      tail += n;
    }
    r->tail.store(tail, std::memory_order_release);
    if (orphaned) {
      delete r;
      list[i] = list.back();
      list.pop_back();
      continue;
    }
    ++i;
  }
}

void drainAndWrite() {
  std::string out;
  std::lock_guard lock(drainMu);
  drainLocked(out);
  writeAll(out.data(), out.size());
}

void startFlusher() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drainAndWrite();
      }
    }).detach();
  });
}

// The calling thread's ring, made and registered on first use and left to
// the drainer when the thread ends.
struct RingHolder {
  Ring* ring = nullptr;
  ~RingHolder() {
    if (ring) ring->orphaned.store(true, std::memory_order_release);
  }
};

Ring* threadRing() {
  thread_local RingHolder holder;
  if (!holder.ring) {
    auto* r = new Ring();
    {
      std::lock_guard lock(drainMu);
      rings().push_back(r);
    }
    holder.ring = r;
    startFlusher();
  }
  return holder.ring;
}

// "2025/03/20 14:05:09 " in local time, formatted once per second per thread.
std::string_view stamp() {
  thread_local std::time_t last = -1;
  thread_local char text[32];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    last = now;
  }
  return {text, len};
}

}  // namespace

void Line(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::lock_guard lock(drainMu);  // buffered lines first, then this one
  std::string out;
  drainLocked(out);
  out.append(stamp()).append(msg).push_back('\n');
  writeAll(out.data(), out.size());
}

void Request(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const std::string_view ts = stamp();
  const size_t need = ts.size() + msg.size() + 1;
  Ring* r = threadRing();
  uint64_t head = r->head.load(std::memory_order_relaxed);
  if (need > Ring::kSize - (head - r->tail.load(std::memory_order_acquire))) {
    // Full (or a line longer than the ring): write it all out now.
    std::lock_guard lock(drainMu);
    std::string out;
    drainLocked(out);
    out.append(ts).append(msg).push_back('\n');
    writeAll(out.data(), out.size());
    return;
  }
  auto put = [&](std::string_view s) {
    while (!s.empty()) {
      const size_t at = static_cast<size_t>(head % Ring::kSize);
      const size_t n = std::min(s.size(), Ring::kSize - at);
      std::memcpy(r->data + at, s.data(), n);
      head += n;
      s.remove_prefix(n);
    }
  };
  put(ts);
  put(msg);
  put("\n");
  r->head.store(head, std::memory_order_release);
}

void Flush() { drainAndWrite(); }

void Fatal(std::string_view msg) {
  Line(msg);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace kestrum::log
