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

template <typename Write>
void Handler::answer(platform::http::ResponseWriter& w, const platform::http::Request& r, std::size_t slot,
                     const Write& write) const {
  layouts::Form form = layouts::BeginContent(w, r);
  slot += form == layouts::Form::kFragment ? 1 : 0;
  const std::string* bytes = answers_.Get(slot);
  if (!bytes) {
    std::string rendered;
    TextWriter out(rendered);
    // A failed render (a cancelled request) is logged there and kept nowhere.
    if (write(out, form)) return;
    bytes = answers_.Put(slot, std::move(rendered));
  }
  // Kept as long as the process runs, so sent from where they lie.
  w.WriteStatic(*bytes);
}

void Handler::home(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  std::string_view lang = translate::Language(r.context());
  answer(w, r, homeSlot(langIndex(lang)), [&](platform::http::Writer& out, layouts::Form form) {
    const content::Home* home = site_.HomeOf(lang);
    const content::Version* index = home->index;
    layouts::Head head{.lang = lang,
                       .title = index ? index->title : std::string_view(QM_SITE_NAME),
                       .description = index ? index->description : std::string_view(),
                       .feed = home->feedURL};
    html::Markup text(index ? *index->html : std::string_view());
    pages::Tiles tiles(*home);
    html::WithChildren component(tiles, text);
    return layouts::WriteContent(r.context(), out, form, head, component);
  });
}

void Handler::page(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  std::string_view lang = translate::Language(r.context());
  std::size_t i = langIndex(lang);
  std::string_view uid = r.PathValue("uid");
  const content::Page* page = site_.Find(uid);
  if (!page) {
    // Not kept: the uid is the request's own.
    w.WriteHeader(404);
    layouts::Head head{.lang = lang, .title = texts_[i].notFound, .uid = uid, .feed = site_.HomeOf(lang)->feedURL};
    pages::NotFound component(lang, texts_[i].notFound, texts_[i].home);
    layouts::RenderContent(r.context(), w, r, head, component);
    return;
  }
  answer(w, r, pageSlot(*page, i), [&](platform::http::Writer& out, layouts::Form form) {
    const content::Version* version = page->In(lang);
    layouts::Head head{.lang = lang, .uid = page->uid, .feed = site_.HomeOf(lang)->feedURL};
    std::string_view notice;
    if (version) {
      head.alternates = page->versions;
    } else {
      // Not written in this language: the version of the first language that has it (the
      // default's, when it does), marked as such and pointed to as the original.
      version = page->versions.front();
      head.canonical = version;
      notice = texts_[i].notTranslated;
    }
    head.title = version->title;
    head.description = version->description;
    html::Markup body(*version->html);
    pages::Article article(*version, lang, notice);
    html::WithChildren component(article, body);
    return layouts::WriteContent(r.context(), out, form, head, component);
  });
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
