#pragma once
// The request as handlers see it: a plain value with no network types in it.
// The server fills it once; afterwards it belongs to the request's own chain.

#include <cstdint>
#include <map>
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

// A body that the handler reads as it arrives, on routes that stream their
// body: memory stays bounded whatever the body's size. Read blocks the
// calling (pool) thread until bytes arrive; it never reads past the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 once the whole body has been read. An error
  // when the client went away or stopped sending for too long: the body is
  // then incomplete and the connection is closed after the answer.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The body's length as declared by the client.
  virtual int64_t Length() const = 0;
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
  // Routes that stream their body: the reader of the body (never null on
  // such routes unless body_too_large), and body stays empty.
  BodyReader* body_reader = nullptr;
  std::string remote_addr;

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
