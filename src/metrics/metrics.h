#pragma once
// Metrics: the counters the server keeps and their rendering in the
// Prometheus text exposition format 0.0.4 for GET /metrics.
//
// One Metrics value is made at start-up when metrics_listen is set and
// outlives the servers. Counting (the request path, uploads) is lock-free
// and safe from any thread; Render runs on the metrics listener's thread.
// The gauges that come from elsewhere (the store) are read through the
// callbacks set before serving starts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "metrics/http_requests.h"

namespace kestrum::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Metrics {
 public:
  explicit Metrics(std::string version) : version_(std::move(version)) {}

  HttpRequests http;
  Counter upload_bytes;      // chunk bytes stored
  Counter uploads_finalized; // uploads joined into their original
  Counter upload_verification_failures;  // chunks and finalizes refused for a digest that differs

  // Read at scrape time; nullopt leaves the sample out (e.g. the store
  // failed). Set before serving starts, never changed afterwards.
  std::function<std::optional<int64_t>()> media_records;
  std::function<double()> db_pool_wait_seconds;
  // Whether the volume holding the library is the one the server started
  // with (the volume guard's cached answer).
  std::function<bool()> storage_available;

  // The whole exposition text.
  std::string Render() const;

 private:
  std::string version_;
};

}  // namespace kestrum::metrics
