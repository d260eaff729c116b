#include "internal/handlers/handlehome/resource.h"

namespace handlehome {

std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& router,
                                                               std::shared_ptr<const pageService> src) {
  auto h = std::make_shared<const Handler>(std::move(src));
  // The routes hold the handler, so it lives as long as the router.
  if (platform::Error err =
          router.Handle("GET /{$}", platform::http::MakeHandler([h](auto& w, const auto& r) { h->home(w, r); })))
    return {h, err};
  if (platform::Error err =
          router.Handle("GET /{uid}", platform::http::MakeHandler([h](auto& w, const auto& r) { h->page(w, r); })))
    return {h, err};
  return {h, {}};
}

}  // namespace handlehome
