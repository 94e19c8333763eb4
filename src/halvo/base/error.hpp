#pragma once
// Failures are values: an Error carries a message, a kind and an optional
// cause. Wrapping keeps the cause so callers can still ask what lies
// underneath (above all: did a deadline pass?).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// NotFound: the service answered that what was asked for does not exist
// (HTTP 404), for the caller that treats an unknown id apart from a failure.
enum class ErrorKind { Other, Canceled, DeadlineExceeded, NotFound };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // prefix + cause text, keeping the cause attached (the %w of the texts).
  // The prefix is used as given, so callers end it with ": " themselves:
  // wrap("get halvo history failed: ", cause).
  static Error wrap(std::string_view prefix, const Error& cause);
  // A message of our own with the cause attached but its text not repeated.
  static Error withCause(std::string message, const Error& cause);

  bool operator==(const Error& other) const { return message_ == other.message_ && kind_ == other.kind_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// The two texts of an ended context reach users unchanged.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

Error canceledError();
Error deadlineExceededError();

// True when err, or any cause behind it, is the deadline-exceeded condition.
bool isDeadlineExceeded(const Error& err);
bool isCanceled(const Error& err);
bool isNotFound(const Error& err);

inline Error wrap(std::string_view prefix, const Error& cause) {
  return Error::wrap(prefix, cause);
}

template <class T>
using Result = std::expected<T, Error>;

// The outcome of a step that returns nothing: std::nullopt on success.
using MaybeError = std::optional<Error>;

}  // namespace halvo
