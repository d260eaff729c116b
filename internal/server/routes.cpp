// The request pipeline, outermost first:
//   request log -> request path -> root router
//     exact static-file routes                      -> file server
//     "GET /sitemap.xml" (content mode)             -> sitemap
//     "/" -> language prefix -> site router
//              "GET /{$}"        -> home: the placeholder page's (handlehome), or the tiles of
//                                   the content folder's pages once it holds one (handlecontent)
//              "GET /{uid}"      -> the placeholder page, or a content page
//              "GET /feed.xml"   -> the language's feed (content mode)
//              "/"               -> file server (second view)

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/components/content/resource.h"
#include "internal/components/page/resource.h"
#include "internal/components/translate/resource.h"
#include "internal/handlers/handlecontent/resource.h"
#include "internal/handlers/handlehome/resource.h"
#include "internal/kind/kind.h"
#include "internal/server/server.h"
#include "internal/templer/middleware.h"
#include "platform/log/log.h"

namespace server {

namespace http = platform::http;
namespace log = platform::log;

namespace {

constexpr log::Line kRequestLine(log::Level::Info, "request", {"method", "path", "duration"});

class RequestLog final : public http::Handler {
 public:
  explicit RequestLog(http::HandlerPtr next) : next_(std::move(next)) {}

  void Serve(http::ResponseWriter& w, const http::Request& r) const override {
    auto start = std::chrono::steady_clock::now();
    next_->Serve(w, r);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The server's counts take the same duration as the line.
    w.report.nanoseconds = elapsed.count();
    // The path is read after the inner layers ran: the language prefix is gone by then.
    log::Log(kRequestLine, {log::String(r.method), log::String(r.url().path), log::Duration(elapsed)});
  }

 private:
  http::HandlerPtr next_;
};

void mustHandle(platform::router::Router& router, std::string_view pattern, http::HandlerPtr h) {
  if (platform::Error err = router.Handle(pattern, std::move(h))) {
    log::Error("could not register route", {log::String("pattern", pattern), log::Err("err", err)});
    std::exit(2);
  }
}

}  // namespace

http::HandlerPtr Server::RegisterRoutes() const {
  auto root = std::make_shared<platform::router::Router>();
  root->SetRedirectKind(kind::kRedirect);
  registerStatic(*root, files);
  std::shared_ptr<const handlecontent::Handler> pages;
  http::HandlerPtr site = registerOther(files, &pages);
  if (pages) mustHandle(*root, "GET /sitemap.xml", handlecontent::Sitemap(pages));
  mustHandle(*root, "/", site);
  return loggingMiddleware(templer::Middleware(root));
}

http::HandlerPtr Server::loggingMiddleware(http::HandlerPtr next) const {
  return std::make_shared<RequestLog>(std::move(next));
}

http::HandlerPtr registerOther(const platform::fileserver::Options& files,
                               std::shared_ptr<const handlecontent::Handler>* contentPages) {
  auto site = std::make_shared<platform::router::Router>();
  site->SetRedirectKind(kind::kRedirect);
  std::shared_ptr<const translate::Service> translations = translate::New();
  platform::Error err;
  // The placeholder site until the content folder holds a page.
  if (const content::Site& pages = content::Get(); pages.Enabled()) {
    auto [h, e] = handlecontent::New(*site, pages, translations);
    if (contentPages) *contentPages = h;
    err = e;
  } else {
    err = handlehome::New(*site, page::Service{}).second;
  }
  if (err) {
    log::Error("could not register page routes", {log::Err("err", err)});
    std::exit(2);
  }
  mustHandle(*site, "/", newStaticFileServer(files));
  return translations->Middleware(site);
}

}  // namespace server
