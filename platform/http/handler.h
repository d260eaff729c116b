#pragma once
// A handler serves one request. Wrappers, routers, middleware, page handlers and file servers are
// all handlers; they are built at start-up and only read afterwards, from any thread.

#include <functional>
#include <memory>
#include <utility>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(ResponseWriter& w, const Request& r) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

// A handler made of a callable.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, const Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void Serve(ResponseWriter& w, const Request& r) const override { fn_(w, r); }

 private:
  Fn fn_;
};

inline HandlerPtr MakeHandler(HandlerFunc::Fn fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

}  // namespace platform::http
