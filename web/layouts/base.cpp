#include "web/layouts/base.h"

#include <algorithm>
#include <new>
#include <span>

#include "internal/components/translate/context.h"
#include "internal/templer/middleware.h"
#include "web/html/template.h"

// The site name in the page header, a build-time setting (-DQM_SITE_NAME="..."). It is written
// as part of the fixed markup, unescaped, so it must hold none of & ' < > ".
#ifndef QM_SITE_NAME
#define QM_SITE_NAME "Quillmoor"
#endif

namespace layouts {
namespace {

constexpr bool needsNoEscaping(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '&' || c == '\'' || c == '<' || c == '>' || c == '"'; });
}
static_assert(needsNoEscaping(QM_SITE_NAME), "the site name is written unescaped");

// The recorded request path cut at every "/", empty pieces kept: n slashes give n + 1 segments.
// The list lives in the request's arena.
std::span<const std::string_view> pathSegments(const platform::http::Context& ctx) {
  std::string_view path = templer::Path(ctx);
  std::size_t n = std::count(path.begin(), path.end(), '/') + 1;
  auto* segments = static_cast<std::string_view*>(
      ctx.arena().Allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t slash = std::min(path.find('/'), path.size());
    ::new (&segments[i]) std::string_view(path.substr(0, slash));
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return {segments, n};
}

}  // namespace

// The body is boosted by htmx and targets main: links and forms inside it are fetched by the
// script, which puts the answer (the page's component alone, see Render) into main.
platform::Error Base::render(const platform::http::Context& ctx, platform::http::Writer& w) const {
  return html::Template(ctx, w, "layouts/base", [&](html::Out& out) {
    return out.Text(R"(<!doctype html><html lang=")")
        && out.Expr(translate::Language(out.ctx()), {9, 37})
        && out.Text(R"("><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>)")
        && out.Expr(title, {13, 17})
        && out.Text(R"(</title><link rel="icon" type="image/png" href="/favicon.png"><link href="/css/output.css" rel="stylesheet"><script src="/js/htmx.min.js"></script></head><body class="bg-black" hx-boost="true" hx-target="main"><header class="fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start"><a class="text-white text-2xl" href="/">)" QM_SITE_NAME R"(</a><nav class="flex gap-2 p-2">)")
        && out.Each(translate::SupportedLanguages(out.ctx()), [&](std::string_view code) {
             return out.Text(R"(<a href=")")
                 && out.Link(out.Concat("/", translate::PathForLang(out.ctx(), code, pathSegments(out.ctx()))), {26, 94})
                 && out.Text(R"(" hreflang=")")
                 && out.Expr(code, {27, 22})
                 && out.Text(R"(" data-no-translate class="text-white hover:underline uppercase">)")
                 && out.Expr(code, {31, 13})
                 && out.Text("</a>");
           })
        && out.Text("</nav></header><main>")
        && out.Children()
        && out.Text("</main></body></html>");
  });
}

}  // namespace layouts
