#include "web/pages/index.h"

#include "web/components/imagetile.h"
#include "web/html/template.h"

namespace pages {
namespace {

constexpr std::string_view kSource = "pages/index";

// The link and heading laid over one page's tile. It renders only inside Home, into Home's
// buffer, so it neither checks for cancellation (the tile did) nor takes children. The page is
// held by reference: Home's list outlives the render, and a copy could allocate.
class tileContent final : public html::Component {
 public:
  explicit tileContent(const page::Page& p) : p(p) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override {
    return html::Snippet(ctx, w, kSource, [&](html::Out& out) {
      return out.Text(R"(<a class="flex items-center justify-center h-full text-white" href=")")
          && out.Link(out.Concat("/", p.UID), {11, 86})
          && out.Text(R"("><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)")
          && out.Expr(p.Title, {15, 17})
          && out.Text("</h2></a>");
    });
  }

  const page::Page& p;
};

}  // namespace

// Whatever was attached for Home is taken and dropped: its output is the tiles alone.
// The tiles are static, with no transition and no resize handle: each stays where the grid puts it.
platform::Error Home::render(const platform::http::Context& ctx, platform::http::Writer& w) const {
  return html::Template(ctx, w, kSource, [&](html::Out& out) {
    return out.Each(pages, [&](const page::Page& p) {
      tileContent content(p);
      components::ImageTile tile(kPlaceholderImageURL);
      return out.Render(tile, html::AttachChildren(out.ctx(), content));
    });
  });
}

}  // namespace pages
