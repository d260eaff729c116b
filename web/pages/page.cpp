#include "web/pages/page.h"

#include "web/html/template.h"

namespace pages {

// Takes its children and drops them, as every page template does.
platform::Error ContentPage::render(const platform::http::Context& ctx, platform::http::Writer& w) const {
  return html::Template(ctx, w, "pages/page", [&](html::Out& out) {
    return out.Text("<h2>")
        && out.Expr(content.Title, {6, 20})
        && out.Text("</h2>");
  });
}

}  // namespace pages
