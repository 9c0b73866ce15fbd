#pragma once
// Request counts and durations by route, for kestrum_http_requests_total
// and kestrum_http_request_duration_seconds.
//
// Built once before serving (Describe), then Observe is called from any
// number of threads at once: it only does relaxed atomic additions on
// counters laid out in advance, so it never locks and never allocates.
// AppendText may run concurrently with Observe; it reads each counter once,
// so a scrape sees every request either wholly or not at all per counter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::metrics {

class HttpRequests {
 public:
  // Upper bounds of the duration buckets, in seconds.
  static constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,    1,     2.5,  5,     10,   30};
  static constexpr size_t kBucketCount = std::size(kBuckets) + 1;  // + the +Inf bucket

  HttpRequests();
  ~HttpRequests();
  HttpRequests(const HttpRequests&) = delete;
  HttpRequests& operator=(const HttpRequests&) = delete;

  // The routes as (method, pattern), indexed by route id. Call once, before
  // the first Observe.
  void Describe(const std::vector<std::pair<std::string, std::string>>& routes);

  // One answered request. route_id is the matched route's id, or -1 when no
  // route matched (then the request's own method is used, folded to "other"
  // unless it is a standard one).
  void Observe(long route_id, std::string_view method, int status, int64_t duration_ns);

  // The two metric families in the text exposition format.
  void AppendText(std::string& out) const;

 private:
  struct Counts;  // per (method, route): status codes
  struct Timing;  // per route pattern: histogram
  std::vector<std::unique_ptr<Counts>> counts_;  // routes, then the unmatched methods
  std::vector<std::unique_ptr<Timing>> timings_; // distinct patterns, then "unmatched"
  std::vector<size_t> timing_of_;                // counts_ index -> timings_ index
  size_t routes_ = 0;
};

// "Unmatched" requests are counted under this route label.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

}  // namespace kestrum::metrics
