#pragma once
// Error values beside results. Everything below the HTTP handlers reports
// failures this way; only handlers turn them into answers.

#include <string>
#include <utility>

namespace kestrum {

// An error is a message; the empty, unset error means success. Library texts
// (SQLite's, the OS's) are kept as they are.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// A value and the error of the operation that made it. When error is set the
// value holds whatever the operation documents (usually its default).
template <class T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return !error; }
};

}  // namespace kestrum
