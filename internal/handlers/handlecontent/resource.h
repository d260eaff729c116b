#pragma once
// The handlers of content mode: the site's pages as the build compiled them from the content
// folder, each language's home with its tiles, the feeds and the sitemap.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/content/resource.h"
#include "internal/components/translate/resource.h"
#include "internal/handlers/handlecontent/cache.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/router/router.h"

namespace handlecontent {

// Built once at start-up by New and only read afterwards.
class Handler {
 public:
  Handler(const content::Site& site, std::shared_ptr<const translate::Service> translations);

  // The home of the request's language: its own text and one tile per page written in it.
  void home(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The page of the path value "uid": in the request's language, or in another with a notice
  // when it is not written in that one; 404 with the not-found page when no file makes it.
  void page(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The Atom feed of the request's language.
  void feed(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The sitemap: every page in every language it is written in.
  void sitemap(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

 private:
  // The message-table texts of one language, looked up once.
  struct Texts {
    std::string_view lang, notTranslated, notFound, home;
  };
  // The place of lang among texts_.
  std::size_t langIndex(std::string_view lang) const;
  // Sends the page kept in slot (form added). On its first request, write(out, form) renders it
  // into out to be kept, so that a later request builds nothing of the page.
  template <typename Write>
  void answer(platform::http::ResponseWriter& w, const platform::http::Request& r, std::size_t slot,
              const Write& write) const;
  // The cache slots of a page and of a home, for a language (by its place in texts_).
  std::size_t pageSlot(const content::Page& page, std::size_t lang) const;
  std::size_t homeSlot(std::size_t lang) const;

  const content::Site& site_;
  std::shared_ptr<const translate::Service> translations_;  // keeps the texts alive
  std::vector<Texts> texts_;
  // Two slots (document, fragment) per page and language, then per home.
  mutable AnswerCache answers_;
};

// Registers "GET /{$}" (home), "GET /feed.xml" (feed) and "GET /{uid}" (page) of a new Handler on
// the site router, in that order. The error is the router's, should it refuse a pattern, or says
// that content holds no home for one of the service's languages (nothing is registered then).
std::pair<std::shared_ptr<const Handler>, platform::Error> New(platform::router::Router& site,
                                                               const content::Site& content,
                                                               std::shared_ptr<const translate::Service> translations);

// The sitemap's handler, for the root router's "GET /sitemap.xml".
platform::http::HandlerPtr Sitemap(std::shared_ptr<const Handler> h);

}  // namespace handlecontent
