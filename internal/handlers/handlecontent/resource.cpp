#include "internal/handlers/handlecontent/resource.h"

#include <string>

namespace handlecontent {

Handler::Handler(const content::Site& site, std::shared_ptr<const translate::Service> translations)
    : site_(site),
      translations_(std::move(translations)),
      answers_((site.pages.size() + 1) * translations_->SupportedLanguages().size() * 2) {
  for (std::string_view lang : translations_->SupportedLanguages())
    texts_.push_back({lang, translations_->Message(lang, "notTranslated"), translations_->Message(lang, "notFound"),
                      translations_->Message(lang, "home")});
}

std::size_t Handler::pageSlot(const content::Page& page, std::size_t lang) const {
  return (static_cast<std::size_t>(&page - site_.pages.data()) * texts_.size() + lang) * 2;
}

std::size_t Handler::homeSlot(std::size_t lang) const { return (site_.pages.size() * texts_.size() + lang) * 2; }

std::size_t Handler::langIndex(std::string_view lang) const {
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (texts_[i].lang == lang) return i;
  // Only the language middleware calls the handlers, with one of the service's codes.
  return 0;
}

std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& site,
                                                               const content::Site& content,
                                                               std::shared_ptr<const translate::Service> translations) {
  // The build compiles the content for the languages cmake/content.cmake names; a site with
  // another would find no home, feed or text for one of its prefixes.
  for (std::string_view lang : translations->SupportedLanguages())
    if (!content.HomeOf(lang))
      return {nullptr, platform::Error::New("the content was compiled without the language " + std::string(lang) +
                                            " (QM_CONTENT_LANGUAGES in cmake/content.cmake)")};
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
