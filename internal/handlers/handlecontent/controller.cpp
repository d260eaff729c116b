#include "internal/components/translate/context.h"
#include "internal/handlers/handlecontent/resource.h"
#include "internal/kind/kind.h"
#include "web/html/markup.h"
#include "web/layouts/render.h"
#include "web/layouts/site.h"
#include "web/pages/article.h"
#include "web/pages/notfound.h"
#include "web/pages/tiles.h"

namespace handlecontent {

void Handler::home(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  std::string_view lang = translate::Language(r.context());
  const content::Home* home = site_.HomeOf(lang);
  const content::Version* index = home->index;
  layouts::Head head{.lang = lang,
                     .title = index ? index->title : std::string_view(QM_SITE_NAME),
                     .description = index ? index->description : std::string_view(),
                     .origin = site_.origin};
  html::Markup text(index ? *index->html : std::string_view());
  pages::Tiles tiles(*home);
  html::WithChildren component(tiles, text);
  layouts::RenderContent(r.context(), w, r, head, component);
}

void Handler::page(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  std::string_view lang = translate::Language(r.context());
  std::string_view uid = r.PathValue("uid");
  const Texts& texts = textsOf(lang);
  const content::Page* page = site_.Find(uid);
  if (!page) {
    w.WriteHeader(404);
    layouts::Head head{.lang = lang, .title = texts.notFound, .uid = uid, .origin = site_.origin};
    pages::NotFound component(lang, texts.notFound, texts.home);
    layouts::RenderContent(r.context(), w, r, head, component);
    return;
  }
  const content::Version* version = page->In(lang);
  layouts::Head head{.lang = lang, .uid = page->uid, .origin = site_.origin};
  std::string_view notice;
  if (version) {
    head.alternates = page->versions;
  } else {
    // Not written in this language: the version of the first language that has it (the
    // default's, when it does), marked as such and pointed to as the original.
    version = page->versions.front();
    head.canonical = version;
    notice = texts.notTranslated;
  }
  head.title = version->title;
  head.description = version->description;
  html::Markup body(*version->html);
  pages::Article article(*version, notice);
  html::WithChildren component(article, body);
  layouts::RenderContent(r.context(), w, r, head, component);
}

void Handler::feed(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  const content::Home* home = site_.HomeOf(translate::Language(r.context()));
  // Fixed texts of the build, as the compiled-in files are, and counted with them.
  w.report.kind = kind::kFile;
  w.Headers().Set("Content-Type", "application/atom+xml; charset=utf-8");
  // Every piece is the build's own text, so it is sent from where it lies.
  w.WriteStatic(home->feedHead);
  for (const content::FeedEntry& e : home->feed) {
    w.WriteStatic(e.head);
    w.WriteStatic(*e.html);
    w.WriteStatic(content::kFeedEntryTail);
  }
  w.WriteStatic(content::kFeedTail);
}

void Handler::sitemap(platform::http::ResponseWriter& w, const platform::http::Request&) const {
  w.report.kind = kind::kFile;
  w.Headers().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteStatic(site_.sitemap);
}

}  // namespace handlecontent
