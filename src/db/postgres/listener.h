#pragma once
// Notifications of one channel, received on a connection of its own by a
// thread of its own: what another process sharing the catalogue tells
// every process (a device deleted, say) as its transaction commits.
//
// The connection may break (the server restarts, the network drops): the
// listener says so (live(false)), since notifications sent meanwhile are
// lost, and connects again; once it listens again it says live(true).
// Nothing a caller keeps on the strength of notifications may be trusted
// between the two.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrum::db::pg {

class Listener {
 public:
  using Told = std::function<void(std::string_view payload)>;
  using Live = std::function<void(bool live)>;

  // Starts listening on channel (an identifier of ours, never a client's
  // text) at url. told and live run on the listener's thread, one at a
  // time, never after the destructor returned.
  Listener(std::string url, std::string channel, Told told, Live live);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  void run();
  // Waits up to ms for the connection's socket (fd >= 0) or for the stop;
  // true when stopped.
  bool wait(int fd, int ms, bool* readable);

  const std::string url_, channel_;
  const Told told_;
  const Live live_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrum::db::pg
