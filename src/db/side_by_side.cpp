#include "db/side_by_side.h"

#include <exception>
#include <thread>

namespace kestrum::db {

void RunSideBySide(const std::vector<std::function<void()>>& on_threads,
                   std::initializer_list<std::function<void()>> here) {
  std::vector<std::thread> running;
  running.reserve(on_threads.size());
  for (const std::function<void()>& task : on_threads) {
    try {
      running.emplace_back(task);
    } catch (const std::exception&) {
      task();  // no thread to be had: run it here rather than lose it
    }
  }
  for (const std::function<void()>& task : here) task();
  for (std::thread& t : running) t.join();
}

}  // namespace kestrum::db
