/*
 * Counts answered HTTP requests and their durations in counters laid out beforehand, then prints
 * them as a Prometheus counter family and a histogram family. Describe fixes the layout: one
 * status block per route id, then one per unmatched method, with timing_of_ leading from each
 * block to the histogram its pattern shares. Observe turns a request into array indexes and adds
 * to three atomics; AppendText walks the same vectors in order. Describe replaces the vectors
 * without a lock, so it must finish before another thread calls Observe or AppendText.
 */
#include "metrics/http_requests.h"

#include <array>
#include <map>

#include "metrics/text.h"

namespace kestrum::metrics {
namespace {

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;

// Methods of unmatched requests that keep their own label; anything else a
// client sends is "other", so clients cannot grow the label set.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
// Seven named methods plus one slot for "other", so the unmatched blocks take eight places at the
// end of counts_.
constexpr size_t kUnmatchedSlots = std::size(kMethods) + 1;

// The comparison is exact and case-sensitive: "GET" gives 0, while "BREW" or "get" gives 7, the
// "other" slot.
size_t unmatchedSlot(std::string_view method) {
  for (size_t i = 0; i < std::size(kMethods); ++i)
    if (kMethods[i] == method) return i;
  return std::size(kMethods);
}

std::string_view unmatchedMethod(size_t slot) { return slot < std::size(kMethods) ? kMethods[slot] : "other"; }

}  // namespace

// One cache-friendly block per (method, route): a counter for every status
// the server can answer; the ones never used stay zero and are not printed.
struct HttpRequests::Counts {
  std::string method;
  std::string route;
  // 599 - 100 + 2 = 501 entries: indexes 0 to 499 hold codes 100 to 599, and 500 collects the
  // rest.
  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 2> by_status{};  // last: out of range
};

struct HttpRequests::Timing {
  std::string route;
  // Observe raises just the one bucket a duration falls in; AppendText does the adding up, which
  // keeps the request path short.
  std::array<std::atomic<uint64_t>, kBucketCount> buckets{};  // not cumulative
  std::atomic<uint64_t> sum_ns{0};
};

// Laying out zero routes still creates the unmatched blocks and their histogram, so Observe has
// valid slots even before the real routes are described.
HttpRequests::HttpRequests() { Describe({}); }
HttpRequests::~HttpRequests() = default;

void HttpRequests::Describe(const std::vector<std::pair<std::string, std::string>>& routes) {
  counts_.clear();
  timings_.clear();
  timing_of_.clear();
  routes_ = routes.size();
  std::map<std::string, size_t> timing_index;
  // Returns the timings_ index for a pattern, adding a histogram on first sight. The size passed
  // to emplace is the index the new entry is about to get; for a known pattern emplace changes
  // nothing and the earlier index comes back.
  auto timingFor = [&](const std::string& route) {
    auto [it, added] = timing_index.emplace(route, timings_.size());
    if (added) {
      timings_.push_back(std::make_unique<Timing>());
      timings_.back()->route = route;
    }
    return it->second;
  };
  for (const auto& [method, pattern] : routes) {
    // Blocks are held by pointer because atomics can be neither copied nor moved, which a vector
    // of plain Counts would need in order to grow. Pushing in input order is what makes the route
    // id the index.
    counts_.push_back(std::make_unique<Counts>());
    counts_.back()->method = method;
    counts_.back()->route = pattern;
    timing_of_.push_back(timingFor(pattern));
  }
  const size_t unmatched = timingFor(std::string(kUnmatchedRoute));
  for (size_t i = 0; i < kUnmatchedSlots; ++i) {
    counts_.push_back(std::make_unique<Counts>());
    counts_.back()->method = std::string(unmatchedMethod(i));
    counts_.back()->route = std::string(kUnmatchedRoute);
    timing_of_.push_back(unmatched);
  }
}

void HttpRequests::Observe(long route_id, std::string_view method, int status, int64_t duration_ns) {
  // An id outside the described routes counts as unmatched, not just -1. With 3 routes, id -1 and
  // method "BREW" give 3 + 7 = 10, the last block.
  size_t slot = route_id >= 0 && static_cast<size_t>(route_id) < routes_ ? static_cast<size_t>(route_id)
                                                                          : routes_ + unmatchedSlot(method);
  Counts& counts = *counts_[slot];
  // 404 becomes index 304; a status such as 700 goes to the final entry.
  size_t code = status >= kMinStatus && status <= kMaxStatus ? static_cast<size_t>(status - kMinStatus)
                                                              : counts.by_status.size() - 1;
  counts.by_status[code].fetch_add(1, std::memory_order_relaxed);

  Timing& timing = *timings_[timing_of_[slot]];
  // A negative duration would wrap to a huge number in the unsigned sum, so it counts as zero.
  if (duration_ns < 0) duration_ns = 0;
  // Stops at the first bound not exceeded, so a duration equal to a bound belongs to it, as "le"
  // demands. 3 ms passes 0.001 and 0.0025 and stops at index 2 (0.005); 60 s passes all 14 bounds
  // and lands in index 14, +Inf.
  size_t bucket = 0;
  const double seconds = static_cast<double>(duration_ns) * 1e-9;
  while (bucket < std::size(kBuckets) && seconds > kBuckets[bucket]) ++bucket;
  timing.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  timing.sum_ns.fetch_add(static_cast<uint64_t>(duration_ns), std::memory_order_relaxed);
}

void HttpRequests::AppendText(std::string& out) const {
  AppendHeader(out, "kestrum_http_requests_total", "counter",
               "HTTP requests answered, by method, route pattern and status code.");
  for (const auto& c : counts_) {
    for (size_t i = 0; i < c->by_status.size(); ++i) {
      const uint64_t n = c->by_status[i].load(std::memory_order_relaxed);
      if (n == 0) continue;
      out.append("kestrum_http_requests_total{method=");
      AppendLabelValue(out, c->method);
      out.append(",route=");
      AppendLabelValue(out, c->route);
      out.append(",code=\"");
      if (i + 1 == c->by_status.size()) out.append("other");
      else AppendNumber(out, static_cast<uint64_t>(i + kMinStatus));
      out.append("\"} ");
      AppendNumber(out, n);
      out.push_back('\n');
    }
  }

  AppendHeader(out, "kestrum_http_request_duration_seconds", "histogram",
               "Time the handler chain took to produce the answer (file bodies are streamed afterwards), by route pattern.");
  for (const auto& t : timings_) {
    uint64_t cumulative = 0;
    // The count line below reuses the total of these loaded values, so it equals the +Inf bucket
    // even while Observe is running.
    std::array<uint64_t, kBucketCount> snapshot;
    for (size_t b = 0; b < kBucketCount; ++b) snapshot[b] = t->buckets[b].load(std::memory_order_relaxed);
    for (size_t b = 0; b < kBucketCount; ++b) {
      cumulative += snapshot[b];
      out.append("kestrum_http_request_duration_seconds_bucket{route=");
      AppendLabelValue(out, t->route);
      out.append(",le=\"");
      if (b < std::size(kBuckets)) AppendNumber(out, kBuckets[b]);
      else out.append("+Inf");
      out.append("\"} ");
      AppendNumber(out, cumulative);
      out.push_back('\n');
    }
    out.append("kestrum_http_request_duration_seconds_sum{route=");
    AppendLabelValue(out, t->route);
    out.append("} ");
    AppendNumber(out, static_cast<double>(t->sum_ns.load(std::memory_order_relaxed)) * 1e-9);
    out.append("\nkestrum_http_request_duration_seconds_count{route=");
    AppendLabelValue(out, t->route);
    out.append("} ");
    AppendNumber(out, cumulative);
    out.push_back('\n');
  }
}

}  // namespace kestrum::metrics
