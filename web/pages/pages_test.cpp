/*
 * Renders the two page components into a recorder and compares the bytes with markup written out
 * by hand. The success cases attach a stub child, which must leave no trace in the output. The two
 * failure cases choose title lengths against the output buffer's size, since a failed write or a
 * cancel can show only once buffered bytes reach the writer.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/arena.h"
#include "platform/http/context.h"
#include "tests/support/httptest.h"
#include "web/html/template.h"
#include "web/pages/index.h"
#include "web/pages/page.h"

namespace pages {
namespace {

using platform::Error;
using platform::http::Context;
using platform::httptest::Recorder;

// Its marker occurs in no expected body, so a child rendered by mistake fails the comparison.
class Stub : public html::Component {
 public:
  Error render(const Context&, platform::http::Writer& w) const override { return w.Write("<stub>"); }
};

// The expected markup of one tile. Both arguments go in as they are, so callers pass them already
// escaped.
std::string tile(std::string_view href, std::string_view title) {
  return std::string(R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")") + std::string(kPlaceholderImageURL) +
         R"(" loading="lazy" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover"><div class="row-start-1 col-start-1">)" +
         R"(<a class="flex items-center justify-center h-full text-white" href=")" + std::string(href) +
         R"("><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)" + std::string(title) +
         "</h2></a></div></div>";
}

TEST(Home, WritesOneTilePerPageInOrderAndDropsItsChildren) {
  struct Case {
    std::vector<page::Page> pages;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"asdf", "asdfAasdf!", "500-1000"}, {"a&b\"c:d", "<i>x</i>", ""}},
       tile("/asdf", "asdfAasdf!") + tile("/a&amp;b&#34;c:d", "&lt;i&gt;x&lt;/i&gt;")},
  };
  for (const auto& c : cases) {
    platform::Arena arena;
    Stub stub;
    Recorder w;
    // An Error tests true when it holds a failure, so this expects success.
    EXPECT_FALSE(Home(c.pages).render(html::AttachChildren(Context(arena), stub), w));
    EXPECT_EQ(w.body(), c.want);
  }
}

TEST(Home, StopsAtTheFirstFailingTile) {
  platform::Arena arena;
  Recorder w;
  const Error gone = Error::New("gone");
  w.FailWritesFrom(0, gone);
  // Tiles small enough to share the buffer would also end in one write, and the count below would
  // prove nothing.
  std::vector<page::Page> list(3, page::Page{"x", std::string(3000, 'y'), ""});
  Error err = Home(list).render(Context(arena), w);
  EXPECT_TRUE(err.Is(gone));
  EXPECT_EQ(w.writeCalls(), 1);  // the first tile overflows the buffer; the rest is not attempted
}

TEST(Home, CancellationIsMetByTheNextTile) {
  platform::Arena arena;
  platform::http::CancelState cancel;
  // Cancels as soon as output first reaches it: during the second tile, when the buffer fills.
  class CancellingWriter : public Recorder {
   public:
    explicit CancellingWriter(platform::http::CancelState& c) : c(c) {}
    Error Write(std::string_view b) override {
      // The write itself still succeeds, so the error expected below is the context's and not the
      // writer's.
      c.Cancel();
      return Recorder::Write(b);
    }
    platform::http::CancelState& c;
  } w(cancel);
  // The first tile just fits the buffer; the second overflows it.
  std::string title(html::OutputBuffer::kSize - tile("/1", "").size() - 1, 'a');
  // The third page is there to be skipped: with two, no tile would start after the cancel.
  std::vector<page::Page> list = {{"1", title, ""}, {"2", "b", ""}, {"3", "c", ""}};
  Error err = Home(list).render(Context(arena, &cancel), w);
  EXPECT_TRUE(err.Is(Context::ContextCanceled()));
  // The second tile is complete although the cancel fell within it, and what was buffered by then
  // is still written.
  EXPECT_EQ(w.body(), tile("/1", list[0].Title) + tile("/2", "b"));
}

TEST(ContentPage, WritesTheTitleEscapedAsHeading) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"asdf", "<h2>asdf</h2>"},
      {"<b>&'\"", "<h2>&lt;b&gt;&amp;&#39;&#34;</h2>"},
      {"café", "<h2>café</h2>"},
      {"", "<h2></h2>"},
  };
  for (const auto& c : cases) {
    platform::Arena arena;
    Stub stub;
    Recorder w;
    EXPECT_FALSE(ContentPage(page::Page{"", c.title, ""}).render(html::AttachChildren(Context(arena), stub), w));
    EXPECT_EQ(w.body(), c.want);
  }
}

}  // namespace
}  // namespace pages
