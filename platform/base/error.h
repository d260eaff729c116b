#pragma once
// Errors as values: an empty Error means success. Nothing on the request path throws.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Error;

// What an error is made of; subclass it for errors that carry more than a message.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped error, or an empty Error.
  virtual Error Cause() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // A plain error with a fixed message.
  static Error New(std::string message);
  // An error whose message is prefix + ": " + cause's message, and whose Cause() is cause.
  static Error Wrap(std::string prefix, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Cause() const;
  // True when this error or one of its causes is the same object as target (sentinel errors).
  bool Is(const Error& target) const;

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

}  // namespace platform
