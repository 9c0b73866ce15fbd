#pragma once
// Error values beside results. Everything below the HTTP handlers reports
// failures this way; only handlers turn them into answers, by the error's
// kind and never by its text.

#include <string>
#include <utility>

namespace kestrum {

// What failed, as far as a caller can act on it. Each library's native codes
// (SQLite's result codes, PostgreSQL's SQLSTATE) are mapped to kinds once, in
// the file that calls that library.
enum class ErrorKind {
  kInternal,    // anything else: a fault of ours or of the library
  kNotFound,    // the thing named does not exist
  kConflict,    // a unique key is taken
  kForeignKey,  // a row names an owner that does not exist
  kBusy,        // the resource is held by someone else right now; try again
  kUnavailable, // the resource cannot be reached (database down, disk gone)
  kInvalid,     // the input cannot be stored or used as it is
};

// An error is a kind and a message; the empty, unset error means success.
// Library texts (SQLite's, the OS's) are kept as they are: they are what a
// client is shown where the design answers with the error's text.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }
  // kInternal for an unset error too; ask operator bool first.
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return set_ && kind_ == kind; }
  // Busy or unavailable: the same call may well succeed a moment later.
  bool transient() const { return is(ErrorKind::kBusy) || is(ErrorKind::kUnavailable); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kInternal;
  bool set_ = false;
};

// A value and the error of the operation that made it. When error is set the
// value holds whatever the operation documents (usually its default).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  bool ok() const { return !error; }
};

}  // namespace kestrum
