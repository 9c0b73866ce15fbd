/*
 * Builds the whole metrics page in one string: HTTP families first, then upload counters, optional
 * values from callbacks, process values and build information. Each family writes its header
 * directly before its samples. Values are read afresh on every Render, and a callback that is not
 * set leaves its family out entirely, header included.
 */
#include "metrics/metrics.h"

#include "metrics/process.h"
#include "metrics/text.h"

namespace kestrum::metrics {
namespace {

// The two overloads differ in the value type alone: counters stay 64-bit integers and print every
// digit, while measured values go through the double formatting.
void sample(std::string& out, const char* name, const char* type, const char* help, double v) {
  AppendHeader(out, name, type, help);
  out.append(name).push_back(' ');
  AppendNumber(out, v);
  out.push_back('\n');
}

void sample(std::string& out, const char* name, const char* type, const char* help, uint64_t v) {
  AppendHeader(out, name, type, help);
  out.append(name).push_back(' ');
  AppendNumber(out, v);
  out.push_back('\n');
}

}  // namespace

std::string Metrics::Render() const {
  std::string out;
  out.reserve(16 * 1024);
  http.AppendText(out);
  sample(out, "kestrum_upload_bytes_total", "counter", "Bytes of upload chunks stored.", upload_bytes.Value());
  sample(out, "kestrum_uploads_finalized_total", "counter", "Uploads joined into their original.",
         uploads_finalized.Value());
  sample(out, "kestrum_upload_verification_failures_total", "counter",
         "Chunks and finalizes refused because their bytes did not match the stated digest.",
         upload_verification_failures.Value());
  // Two separate checks: calling an empty std::function would throw, and a callback that is set
  // may still have no value to give.
  if (media_records) {
    if (auto n = media_records()) {
      // The cast picks an overload; a signed 64-bit value converts equally well to double and to
      // uint64_t, so the call would be ambiguous without it.
      sample(out, "kestrum_media_records", "gauge", "Media records in the library, trashed ones included.",
             static_cast<double>(*n));
    }
  }
  if (db_pool_wait_seconds) {
    sample(out, "kestrum_db_pool_wait_seconds_total", "counter",
           "Time spent waiting for a free database connection.", db_pool_wait_seconds());
  }
  if (storage_available) {
    sample(out, "kestrum_storage_available", "gauge",
           "1 while the storage volume is the one the server started with, 0 while it is away.",
           storage_available() ? 1.0 : 0.0);
  }
  AppendProcessText(out);
  AppendHeader(out, "kestrum_build_info", "gauge", "The running build; always 1.");
  out.append("kestrum_build_info{version=");
  AppendLabelValue(out, version_);
  out.append("} 1\n");
  return out;
}

}  // namespace kestrum::metrics
