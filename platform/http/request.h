#pragma once
// The request record as handlers see it. Copies are shallow: every copy shares the one URL
// record, so a path rewritten through one copy (RewritePath) is seen through all of them.

#include <array>
#include <memory_resource>
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/header.h"

namespace platform::http {

struct URL {
  explicit URL(std::pmr::memory_resource* mr) : path(mr), escapedPath(mr), rawQuery(mr) {}
  std::pmr::string path;         // percent-escapes resolved
  std::pmr::string escapedPath;  // as sent when that is a valid escaping of path, else path escaped anew
  std::pmr::string rawQuery;     // after the first "?", without it, still escaped
};

// The escaped form of a decoded path, as a URL path segment list (keeps "/").
void EscapePath(std::string_view path, std::pmr::string& out);
// Fills url from a request target (origin form "/p?q", absolute form "http://h/p?q" or "*").
// False when the target is not a valid request URI.
bool ParseTarget(std::string_view target, URL& url);

class Request {
 public:
  Request(Context ctx, const Header& header, URL& url) : ctx_(ctx), header_(&header), url_(&url) {}

  std::string_view method;
  std::string_view target;  // the raw request target
  int version = 11;         // 10 * major + minor, as the parser gives it

  const Context& context() const { return ctx_; }
  const Header& header() const { return *header_; }
  const URL& url() const { return *url_; }
  // The one change a layer may make to the request: a new decoded path for the URL record that
  // all copies share, so the layers outside see it once this one returns. The escaped path is
  // formed anew from it; the query stays.
  void RewritePath(std::string_view path) const;

  bool ProtoAtLeast(int major, int minor) const { return version >= 10 * major + minor; }

  // A shallow copy carrying ctx.
  Request WithContext(Context ctx) const {
    Request r = *this;
    r.ctx_ = ctx;
    return r;
  }

  // Values of the matched route's wildcard segments, by name; empty when absent.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);  // value must outlive the request

 private:
  static constexpr std::size_t kMaxPathValues = 4;
  Context ctx_;
  const Header* header_;
  URL* url_;
  std::array<std::pair<std::string_view, std::string_view>, kMaxPathValues> pathValues_{};
  std::size_t pathValueCount_ = 0;
};

}  // namespace platform::http
