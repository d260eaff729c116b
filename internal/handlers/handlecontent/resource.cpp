#include "internal/handlers/handlecontent/resource.h"

namespace handlecontent {

Handler::Handler(const content::Site& site, std::shared_ptr<const translate::Service> translations)
    : site_(site), translations_(std::move(translations)) {
  for (std::string_view lang : translations_->SupportedLanguages())
    texts_.push_back({lang, translations_->Message(lang, "notTranslated"), translations_->Message(lang, "notFound"),
                      translations_->Message(lang, "home")});
}

const Handler::Texts& Handler::textsOf(std::string_view lang) const {
  for (const Texts& t : texts_)
    if (t.lang == lang) return t;
  // Only the language middleware calls the handlers, with one of the service's codes.
  return texts_.front();
}

std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& site,
                                                               const content::Site& content,
                                                               std::shared_ptr<const translate::Service> translations) {
  auto h = std::make_shared<const Handler>(content, std::move(translations));
  // The routes hold the handler, so it lives as long as the router.
  if (platform::Error err =
          site.Handle("GET /{$}", platform::http::MakeHandler([h](auto& w, const auto& r) { h->home(w, r); })))
    return {h, err};
  if (platform::Error err =
          site.Handle("GET /feed.xml", platform::http::MakeHandler([h](auto& w, const auto& r) { h->feed(w, r); })))
    return {h, err};
  if (platform::Error err =
          site.Handle("GET /{uid}", platform::http::MakeHandler([h](auto& w, const auto& r) { h->page(w, r); })))
    return {h, err};
  return {h, {}};
}

platform::http::HandlerPtr Sitemap(std::shared_ptr<const Handler> h) {
  return platform::http::MakeHandler([h](auto& w, const auto& r) { h->sitemap(w, r); });
}

}  // namespace handlecontent
