#pragma once
// The home and content page handlers and their page source.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/components/page/resource.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/router/router.h"

namespace handlehome {

// Where the handlers get their pages from; page::Service is one (see New).
class pageService {
 public:
  virtual ~pageService() = default;
  virtual std::pair<std::vector<page::Page>, platform::Error> GetPages() const = 0;
};

// Any value with a GetPages of the same signature, as a pageService.
template <class Source>
class pageSource final : public pageService {
 public:
  explicit pageSource(Source s) : s_(std::move(s)) {}
  std::pair<std::vector<page::Page>, platform::Error> GetPages() const override { return s_.GetPages(); }

 private:
  Source s_;
};

// Built once at start-up by New and only read afterwards.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const pageService> src) : src(std::move(src)) {}

  // The home page: one tile per page of src; a bare 500 when src fails.
  void home(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // A content page headed with the request's path value "uid", whatever page it names.
  void page(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

  std::shared_ptr<const pageService> src;
};

// Registers "GET /{$}" (home) and "GET /{uid}" (page) of a new Handler over src on router, in
// that order. The error is the router's, should it refuse a pattern.
std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& router,
                                                               std::shared_ptr<const pageService> src);

template <class Source>
requires(!std::is_convertible_v<Source, std::shared_ptr<const pageService>>) && requires(const Source& s) {
  { s.GetPages() } -> std::same_as<std::pair<std::vector<page::Page>, platform::Error>>;
}
std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& router, Source src) {
  return New(router, std::make_shared<const pageSource<Source>>(std::move(src)));
}

}  // namespace handlehome
