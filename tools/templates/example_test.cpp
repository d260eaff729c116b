// Templates that are not part of the site, compiled by the build as the site's are and
// rendered: the about page that the README's walk-through adds, and a template whose
// expression fails.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/arena.h"
#include "platform/http/context.h"
#include "tests/support/httptest.h"
#include "tools/templates/example/about.h"
#include "tools/templates/example/cards.h"
#include "tools/templates/example/failing.h"
#include "web/html/component.h"
#include "web/html/escape.h"

namespace {

using platform::Error;
using platform::http::Context;
using platform::httptest::Recorder;

TEST(ExampleTemplate, AboutPageRendersItsNameAndLinks) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> links;
    std::string wantInside;
  } cases[] = {
      {"Ada & co", {}, "<h2 class=\"text-3xl font-bold\">Ada &amp; co</h2><p>Nowhere else yet.</p>"},
      {"Ada",
       {"https://example.org/?a=1&b=2", "javascript:alert(1)"},
       "<h2 class=\"text-3xl font-bold\">Ada</h2><ul>"
       "<li><a class=\"hover:underline\" "
       "href=\"https://example.org/?a=1&amp;b=2\">https://example.org/?a=1&amp;b=2</a></li>"
       "<li><a class=\"hover:underline\" href=\"" +
           std::string(html::kInvalidURL) + "\">javascript:alert(1)</a></li></ul>"},
  };
  for (const auto& c : cases) {
    platform::Arena arena;
    Recorder w;
    EXPECT_FALSE(pages::About(c.name, c.links).render(Context(arena), w));
    EXPECT_EQ(w.body(), "<div class=\"p-8 text-white\">" + c.wantInside + "</div>");
  }
}

class Stub : public html::Component {
 public:
  Error render(const Context&, platform::http::Writer& w) const override { return w.Write("<stub>"); }
};

// A nested component gets the markup written inside it as its children, and that markup can
// hold the outer template's own children; a component rendered without children gets none.
TEST(ExampleTemplate, NestedComponentsTakeTheirChildren) {
  platform::Arena arena;
  Recorder w;
  Stub stub;
  EXPECT_FALSE(example::Cards().render(html::AttachChildren(Context(arena), stub), w));
  EXPECT_EQ(w.body(), "<section><h3>a</h3><p><stub></p></section><section><h3>b</h3></section>");
}

// The error names the template by its path and the expression by its line and column there.
TEST(ExampleTemplate, FailedExpressionNamesTheTemplateFileLineAndColumn) {
  platform::Arena arena;
  Recorder w;
  Error cause = Error::New("no value");
  Error err = example::Failing(html::Computed{"", cause}).render(Context(arena), w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tools/templates/example/failing: error at line 5, col 9: no value");
  EXPECT_TRUE(err.Cause().Is(cause));
  EXPECT_EQ(w.body(), "<p><b>");
}

}  // namespace
