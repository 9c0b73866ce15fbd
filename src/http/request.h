#pragma once
// The request as handlers see it: a plain value with no network types in it.
// The server fills it once; afterwards it belongs to the request's own chain.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kestrum::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first value of the field, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A body that its route takes as it arrives instead of in memory. The
// server reads the body on its io thread and hands what arrived to Write on
// the worker pool, in order, in slices of bounded size: memory stays bounded
// whatever the body's size, and no thread waits for the client meanwhile.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body. An error ends the body: the rest is not
  // read, and the connection is closed after the answer.
  virtual Error Write(std::string_view bytes) = 0;
};

struct Request {
  std::string method;    // "GET"
  std::string target;    // the request URI as sent: path and query
  std::string raw_path;  // the path as sent, still percent-encoded
  std::string path;      // the decoded path; routes match on it
  std::string raw_query; // the query string as sent, without '?'
  Headers headers;
  std::string body;
  // The body was longer than the route accepts; body is then empty and the
  // connection is closed after the answer.
  bool body_too_large = false;
  // Routes that take their body as it arrives: the sink their opener gave,
  // which has taken the whole body (body stays empty); null when the body
  // was too large. body_incomplete: the client stopped sending or went away
  // before the end (the answer then goes nowhere: the connection is closed).
  std::unique_ptr<BodySink> body_sink;
  bool body_incomplete = false;
  std::string remote_addr;
  // What the head-only checks (gates) learnt, such as the signed-in user;
  // the chain reads it through Context::Get.
  std::vector<std::pair<std::string, std::string>> context;
  bool admitted = false;  // the gates have run and let the request through

  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The query parameter's first value with the token parameter's value
  // masked, for logging: the URI as sent, with token=***.
  std::string TargetForLog() const;
};

// Undoes %XX escapes; '+' becomes a blank when plus_is_space. A malformed
// escape fails when strict and is kept as sent otherwise.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, bool strict);

// Decodes the query string into its parameters in order (percent-decoding,
// '+' as blank). Malformed escapes are kept as sent.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace kestrum::http
