#include "internal/templer/middleware.h"

#include <utility>

#include "platform/log/log.h"

namespace templer {
namespace {

namespace http = platform::http;

class RequestPath final : public http::Handler {
 public:
  explicit RequestPath(http::HandlerPtr next) : next_(std::move(next)) {}

  void Serve(http::ResponseWriter& w, const http::Request& r) const override {
    // A copy: the language prefix is later cut from the URL record in place, and the layout
    // needs the path as it was received.
    std::string_view path = r.context().arena().Copy(r.url().path);
    next_->Serve(w, r.WithContext(r.context().With(pathKey, http::Value::Text(path))));
  }

 private:
  http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr Middleware(http::HandlerPtr next) { return std::make_shared<RequestPath>(std::move(next)); }

std::string_view Path(const http::Context& ctx) {
  const http::Value* v = ctx.Lookup(pathKey);
  std::optional<std::string_view> path = v ? v->AsText() : std::nullopt;
  if (!path) {
    platform::log::Error("could not extract request path from context");
    return {};
  }
  std::string_view p = *path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace templer
