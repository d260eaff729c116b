/*
 * Builds plain and wrapping errors as shared immutable objects, linked by Cause() into a chain
 * that ends at an empty Error.
 */
#include "platform/base/error.h"

namespace platform {
namespace {

class MessageError final : public ErrorBase {
 public:
  explicit MessageError(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  // Nested wraps read from the outermost prefix inwards.
  std::string Message() const override { return prefix_ + ": " + cause_.Message(); }
  Error Cause() const override { return cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error ErrorBase::Cause() const { return {}; }

Error Error::New(std::string message) { return Error(std::make_shared<MessageError>(std::move(message))); }

Error Error::Wrap(std::string prefix, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(prefix), std::move(cause)));
}

Error Error::Cause() const { return impl_ ? impl_->Cause() : Error(); }

bool Error::Is(const Error& target) const {
  // Compares object identity, not text: two New calls with the same message do not match. An empty
  // target matches nothing, because the loop stops before it compares a null.
  for (Error e = *this; e; e = e.Cause())
    if (e.impl_ == target.impl_) return true;
  return false;
}

}  // namespace platform
