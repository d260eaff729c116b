#include "web/components/imagetile.h"

#include "web/html/template.h"

namespace components {

// One cell holds both the picture and the children, so the children lie over it; the picture
// takes no pointer events, so that links over it can be clicked.
platform::Error ImageTile::render(const platform::http::Context& ctx, platform::http::Writer& w) const {
  return html::Template(ctx, w, "components/imagetile", [&](html::Out& out) {
    return out.Text(R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")")
        && out.Expr(src, {6, 12})
        && out.Text(R"(" loading="lazy" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1">)")
        && out.Children()
        && out.Text("</div></div>");
  });
}

}  // namespace components
