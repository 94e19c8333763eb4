#include "halvo/base/error.hpp"

namespace halvo {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.message_;
  // The wrapper's own kind is Other even around a deadline error, so callers need
  // isDeadlineExceeded() or isCanceled() rather than kind().
  Error e(std::move(text), ErrorKind::Other);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message), ErrorKind::Other);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error canceledError() {
  return Error(std::string(kContextCanceled), ErrorKind::Canceled);
}
Error deadlineExceededError() {
  return Error(std::string(kDeadlineExceeded), ErrorKind::DeadlineExceeded);
}

namespace {
bool chainHas(const Error& err, ErrorKind kind) {
  // Starts at err itself, so an unwrapped error matches too.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}
}  // namespace

bool isDeadlineExceeded(const Error& err) {
  return chainHas(err, ErrorKind::DeadlineExceeded);
}
bool isCanceled(const Error& err) {
  return chainHas(err, ErrorKind::Canceled);
}
bool isNotFound(const Error& err) {
  return chainHas(err, ErrorKind::NotFound);
}

}  // namespace halvo
