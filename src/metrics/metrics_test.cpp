/*
 * Checks the exposition text by rendering it and searching for exact lines, so the tests pin
 * names, label order and number formatting as well as the counts. They go from the formatting
 * helpers through HttpRequests, single-threaded and with eight threads, up to Metrics::Render with
 * its callbacks unset, empty and set.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/http_requests.h"
#include "metrics/metrics.h"
#include "metrics/text.h"

namespace kestrum::metrics {
namespace {

// Matches a whole line, either after a newline or at the very start of the text. Without the
// newline at the end, a sample ending in "} 2" would also be found in one ending in "} 20".
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(MetricsText, LabelValuesAndNumbers) {
  // The expected strings include the surrounding quotes, since AppendLabelValue writes them
  // itself. In the last case a real newline goes in and a backslash followed by the letter n comes
  // out.
  struct Case {
    std::string in, want;
  } labels[] = {{"/api/v1/media/:id", R"("/api/v1/media/:id")"}, {"a\"b", R"("a\"b")"},
                {"a\\b", R"("a\\b")"}, {"a\nb", R"("a\nb")"}};
  for (const auto& c : labels) {
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Covers whole numbers without a decimal point, the exponent form and infinity, which 1.0 / 0.0
  // yields in IEEE arithmetic.
  struct Num {
    double v;
    std::string want;
  } nums[] = {{0, "0"}, {0.0025, "0.0025"}, {30, "30"}, {1e-9, "1e-09"}, {1.0 / 0.0, "+Inf"}};
  for (const auto& n : nums) {
    std::string out;
    AppendNumber(out, n.v);
    EXPECT_EQ(out, n.want);
  }
}

TEST(HttpRequests, CountsByRouteMethodAndCodeWithCumulativeBuckets) {
  HttpRequests h;
  // Position in this list is the route id used below: 0 and 1 share a pattern but not a method, 2
  // is the health route.
  h.Describe({{"GET", "/api/v1/media/:id"}, {"DELETE", "/api/v1/media/:id"}, {"GET", "/health"}});
  h.Observe(0, "GET", 200, 500'000);        // 0.5 ms
  h.Observe(0, "GET", 200, 3'000'000);      // 3 ms
  h.Observe(1, "DELETE", 404, 20'000'000);  // 20 ms, same pattern: same histogram
  h.Observe(-1, "GET", 404, 1000);
  h.Observe(-1, "BREW", 404, 1000);         // unknown methods fold into "other"
  h.Observe(-1, "MKCOL", 404, 1000);
  h.Observe(2, "GET", 200, 60'000'000'000); // past the last bound

  std::string out;
  h.AppendText(out);
  EXPECT_TRUE(has(out, R"(kestrum_http_requests_total{method="GET",route="/api/v1/media/:id",code="200"} 2)")) << out;
  EXPECT_TRUE(has(out, R"(kestrum_http_requests_total{method="DELETE",route="/api/v1/media/:id",code="404"} 1)"));
  EXPECT_TRUE(has(out, R"(kestrum_http_requests_total{method="GET",route="unmatched",code="404"} 1)"));
  EXPECT_TRUE(has(out, R"(kestrum_http_requests_total{method="other",route="unmatched",code="404"} 2)"));
  // The client's own method name must not reach the output anywhere, not even in another label.
  EXPECT_EQ(out.find("BREW"), std::string::npos);
  EXPECT_EQ(out.find(R"(code="500")"), std::string::npos) << "codes never seen are not printed";

  const std::string b = R"(kestrum_http_request_duration_seconds_bucket{route="/api/v1/media/:id",le=)";
  // Three durations fall under this pattern: 0.5 ms within 0.001, 3 ms within 0.005 and 20 ms
  // within 0.025. As each line includes the ones below it, the values climb 1, 2, 3 and stay at 3
  // up to +Inf.
  EXPECT_TRUE(has(out, b + R"("0.001"} 1)"));
  EXPECT_TRUE(has(out, b + R"("0.005"} 2)"));
  EXPECT_TRUE(has(out, b + R"("0.025"} 3)"));
  EXPECT_TRUE(has(out, b + R"("+Inf"} 3)"));
  EXPECT_TRUE(has(out, R"(kestrum_http_request_duration_seconds_count{route="/api/v1/media/:id"} 3)"));
  // 0.5 + 3 + 20 = 23.5 ms, printed in seconds.
  EXPECT_TRUE(has(out, R"(kestrum_http_request_duration_seconds_sum{route="/api/v1/media/:id"} 0.0235)"));
  // The 60 s request exceeds the largest bound, so it shows up in +Inf alone.
  EXPECT_TRUE(has(out, R"(kestrum_http_request_duration_seconds_bucket{route="/health",le="30"} 0)"));
  EXPECT_TRUE(has(out, R"(kestrum_http_request_duration_seconds_bucket{route="/health",le="+Inf"} 1)"));
  // One histogram per pattern, however many methods share it.
  size_t first = out.find(R"(_count{route="/api/v1/media/:id"})");
  EXPECT_EQ(out.find(R"(_count{route="/api/v1/media/:id"})", first + 1), std::string::npos);
}

TEST(HttpRequests, ConcurrentObserversLoseNothing) {
  HttpRequests h;
  h.Describe({{"GET", "/health"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) h.Observe(0, "GET", 200, 1000);
    });
  // Joining first makes every relaxed addition visible to this thread; 8 threads times 10,000
  // calls must then give exactly 80,000.
  for (auto& t : threads) t.join();
  std::string out;
  h.AppendText(out);
  EXPECT_TRUE(has(out, R"(kestrum_http_requests_total{method="GET",route="/health",code="200"} 80000)")) << out;
  EXPECT_TRUE(has(out, R"(kestrum_http_request_duration_seconds_count{route="/health"} 80000)"));
}

TEST(Metrics, RenderLeavesOutWhatIsNotThere) {
  Metrics m("1.2.3");
  m.upload_bytes.Add(10);
  m.uploads_finalized.Add();
  m.upload_verification_failures.Add();
  std::string out = m.Render();
  EXPECT_TRUE(has(out, "kestrum_upload_bytes_total 10"));
  EXPECT_TRUE(has(out, "kestrum_uploads_finalized_total 1"));
  EXPECT_TRUE(has(out, "kestrum_upload_verification_failures_total 1"));
  EXPECT_TRUE(has(out, R"(kestrum_build_info{version="1.2.3"} 1)"));
  // Searching for the bare name also proves that no HELP or TYPE line was written for the absent
  // value.
  EXPECT_EQ(out.find("kestrum_media_records"), std::string::npos);

  m.media_records = [] { return std::optional<int64_t>(); };  // the store failed
  EXPECT_EQ(m.Render().find("kestrum_media_records"), std::string::npos);
  m.media_records = [] { return std::optional<int64_t>(42); };
  EXPECT_TRUE(has(m.Render(), "kestrum_media_records 42"));

  EXPECT_EQ(m.Render().find("kestrum_storage_available"), std::string::npos);
  // Captured by reference, so changing the variable changes what the next Render reads; this shows
  // the answer is asked for on each scrape and not kept from the first.
  bool present = true;
  m.storage_available = [&present] { return present; };
  EXPECT_TRUE(has(m.Render(), "kestrum_storage_available 1"));
  present = false;
  EXPECT_TRUE(has(m.Render(), "kestrum_storage_available 0"));
}

}  // namespace
}  // namespace kestrum::metrics
