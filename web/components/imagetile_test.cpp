/*
 * Renders a tile into a recorder for each row and compares the whole body, so a change to one
 * class, attribute or the order of the parts fails the test.
 */
#include "web/components/imagetile.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/arena.h"
#include "tests/support/httptest.h"
#include "web/html/template.h"

namespace components {
namespace {

using platform::Error;
using platform::http::Context;
using platform::httptest::Recorder;

class Stub : public html::Component {
 public:
  Error render(const Context& ctx, platform::http::Writer& w) const override {
    return html::Template(ctx, w, "test/stub", [&](html::Out& out) { return out.Text("<b>over</b>"); });
  }
};

TEST(ImageTile, WritesTheImageWithItsChildrenOverIt) {
  struct Case {
    std::string_view src, wantSrc;
    bool withChildren;
  } cases[] = {
      {"https://picsum.photos/500/1000", "https://picsum.photos/500/1000", true},
      // An image source is escaped but gets no URL check.
      {"javascript:x?a=1&b=\"2\"", "javascript:x?a=1&amp;b=&#34;2&#34;", true},
      {"/a.png", "/a.png", false},
  };
  for (const auto& c : cases) {
    platform::Arena arena;
    Stub stub;
    Context ctx(arena);
    // The result must be assigned back: the fresh context has no render state yet, so
    // AttachChildren makes one in a derived context, and a tile rendered with the old ctx would
    // find no children. The stub is held by reference and outlives the render below.
    if (c.withChildren) ctx = html::AttachChildren(ctx, stub);
    Recorder w;
    EXPECT_FALSE(ImageTile(c.src).render(ctx, w));
    EXPECT_EQ(
        w.body(),
        std::string(R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")") + std::string(c.wantSrc) +
            R"(" loading="lazy" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1">)" +
            (c.withChildren ? "<b>over</b>" : "") + "</div></div>");
  }
}

}  // namespace
}  // namespace components
