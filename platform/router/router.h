#pragma once
// A method-and-pattern router.
//
// A pattern is "[METHOD ]PATH". A path ending in "/" matches every path below it ("/" matches
// all); any other path matches only itself. "{name}" matches one non-empty segment and makes it
// available as the request's path value name; "{$}" after a final "/" matches only the path that
// ends there. A GET pattern also matches HEAD; a pattern without a method matches every method.
//
// Dispatch: target "*" answers 400; an unclean path ("//", "/./", "/../") is redirected with 307
// to its cleaned form; otherwise routes naming the method win over GET routes for HEAD, and those
// over routes without a method; within a group a literal segment beats a wildcard, and both beat
// a trailing catch-all. Routes are added at start-up only and then read from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::router {

class Router final : public http::Handler {
 public:
  Router();
  ~Router() override;
  // Adds a route; an error for a malformed pattern or one that is already registered.
  Error Handle(std::string_view pattern, http::HandlerPtr handler);
  // The kind its redirects to a cleaned path report to the server's counts (AnswerReport::kind).
  void SetRedirectKind(std::uint8_t kind) { redirectKind_ = kind; }
  void Serve(http::ResponseWriter& w, const http::Request& r) const override;

  struct Route;

 private:
  // The routes of one method: a contiguous run of the sorted table.
  struct MethodRun {
    std::string method;
    std::size_t begin, end;
  };
  std::pair<const Route*, const Route*> RoutesOf(std::string_view method) const;

  std::vector<Route> routes_;
  std::vector<MethodRun> methods_;  // rebuilt by Handle, so dispatch finds a method's run by name
  std::uint8_t redirectKind_ = 0;
};

}  // namespace platform::router
