// The example site (examples/content), built as README's "Writing the site's content" says, as
// a browser and htmx meet it: the real binary of that build on a free loopback port.

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ExampleSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new e2e::ServerProcess(e2e::SpawnOptions{QM_CONTENT_BINARY, {}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static e2e::Response Get(const std::string& target, std::vector<std::string> headers = {}) {
    return e2e::Request(server->port(), "GET", target, headers);
  }
  static inline e2e::ServerProcess* server = nullptr;
};

const std::string kOrigin = "https://quillmoor.example";
const std::vector<std::string> kBoosted = {"HX-Request: true"};

// Every match of the pattern's first group, in order.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string Main(const std::string& page) {
  auto start = page.find("<main>"), end = page.find("</main>");
  return start == std::string::npos || end == std::string::npos ? "" : page.substr(start, end - start);
}

TEST_F(ExampleSite, HomeHasOneTilePerPageOfItsLanguage) {
  e2e::Response de = Get("/de/");
  ASSERT_EQ(de.status, 200);
  // weight first (moor weighs 1), then newest date; the page only in German is not an English tile;
  // the draft is left out of this build.
  EXPECT_THAT(All(Main(de.body), "<a class=\"[^\"]*\" href=\"([^\"]*)\""),
              ElementsAre("/de/werkzeuge", "/de/torf", "/de/moor"));
  EXPECT_THAT(All(Main(Get("/en/").body), "<a class=\"[^\"]*\" href=\"([^\"]*)\""),
              ElementsAre("/en/werkzeuge", "/en/moor"));
  // The cover with the title as its text; a page without one gets no image at all.
  EXPECT_THAT(All(Main(de.body), "(<img [^>]*>)"),
              ElementsAre(StartsWith("<img src=\"/images/moor.jpg\" alt=\"Ein Morgen im Moor\" loading=\"lazy\"")));
  // _index.de.md: the home's title, description and text.
  EXPECT_THAT(de.body, HasSubstr("<title>Quillmoor</title><meta name=\"description\" content=\"Notizen, Werkzeuge"));
  EXPECT_THAT(Main(de.body), HasSubstr("<p>Willkommen. Hier stehen Notizen"));
  EXPECT_THAT(de.body,
              HasSubstr("<link rel=\"alternate\" type=\"application/atom+xml\" href=\"" + kOrigin + "/de/feed.xml\">"));
}

TEST_F(ExampleSite, ContentPageInItsLanguage) {
  e2e::Response r = Get("/de/werkzeuge");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(r.body, StartsWith("<!doctype html><html lang=\"de\"><head>"));
  EXPECT_THAT(r.body, HasSubstr("<title>Werkzeuge</title><meta name=\"description\" content=\"Was auf dem Tisch liegt, "
                                "und ein Stück Code.\">"));
  EXPECT_THAT(All(r.body, "<link rel=\"alternate\" hreflang=\"[a-z]+\" href=\"([^\"]*)\">"),
              ElementsAre(kOrigin + "/de/werkzeuge", kOrigin + "/en/werkzeuge"));
  EXPECT_THAT(r.body, Not(HasSubstr("rel=\"canonical\"")));
  // The header's language links lead to the same page in each language.
  EXPECT_THAT(All(r.body, "<a href=\"([^\"]*)\" hreflang="), ElementsAre("/de/werkzeuge", "/en/werkzeuge"));
  std::string main = Main(r.body);
  EXPECT_THAT(main,
              HasSubstr("<article lang=\"de\"><h1 class=\"text-3xl font-bold\">Werkzeuge</h1><h2 id=\"die-liste\">"));
  EXPECT_THAT(main, HasSubstr("<td><s>Akkuschrauber</s></td>"));
  EXPECT_THAT(main, HasSubstr("<pre><code class=\"language-cpp\">int main() { return 0; }\n</code></pre>"));
  EXPECT_THAT(main, HasSubstr("<abbr title=\"durchgestrichen\">"));  // raw HTML as written
}

TEST_F(ExampleSite, UntranslatedPageIsTheOriginalWithANotice) {
  e2e::Response r = Get("/en/torf");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith("<!doctype html><html lang=\"en\">"));
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"canonical\" href=\"" + kOrigin + "/de/torf\">"));
  EXPECT_THAT(r.body, Not(HasSubstr("hreflang=\"de\" href=\"https:")));
  EXPECT_THAT(Main(r.body),
              HasSubstr("lang=\"en\"><p><em>This page is not available in English.</em></p><article lang=\"de\">"
                        "<h1 class=\"text-3xl font-bold\">Über Torf</h1>"));
  EXPECT_THAT(All(r.body, "<a href=\"([^\"]*)\" hreflang="), ElementsAre("/de/torf", "/en/torf"));
}

TEST_F(ExampleSite, UnknownPageIsNotFoundInsideTheLayout) {
  for (const char* target : {"/de/nope", "/en/entwurf", "/de/favicon.png"}) {
    e2e::Response page = Get(target), fragment = Get(target, kBoosted);
    EXPECT_EQ(page.status, 404) << target;
    EXPECT_EQ(fragment.status, 404) << target;
    EXPECT_THAT(page.body, StartsWith("<!doctype html>")) << target;
    EXPECT_THAT(fragment.body, Not(HasSubstr("<!doctype"))) << target;
  }
  EXPECT_THAT(Main(Get("/de/nope").body),
              HasSubstr("<h1 class=\"text-3xl font-bold\">Diese Seite gibt es nicht.</h1>"));
  EXPECT_THAT(Get("/en/nope", kBoosted).body,
              HasSubstr("<h1 class=\"text-3xl font-bold\">There is no such page.</h1><p><a class=\"hover:underline\" "
                        "href=\"/en/\">Home</a></p>"));
}

TEST_F(ExampleSite, BoostedAnswerBringsTitleAndHeaderAlong) {
  e2e::Response full = Get("/en/moor"), fragment = Get("/en/moor", kBoosted);
  ASSERT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(fragment.Header("Vary").value_or(""), "HX-Request, HX-History-Restore-Request");
  // htmx takes a <title> at the top of a fragment for the document, and swaps the element marked
  // hx-swap-oob into the one with its id: the header shows the links of the page it now holds.
  EXPECT_THAT(fragment.body, StartsWith("<title>A morning on the moor</title><header id=\"site-header\" "
                                        "hx-swap-oob=\"innerHTML\"><a class=\"text-white text-2xl\" href=\"/en/\">"));
  EXPECT_THAT(All(fragment.body, "<a href=\"([^\"]*)\" hreflang="), ElementsAre("/de/moor", "/en/moor"));
  EXPECT_THAT(full.body, HasSubstr("<header id=\"site-header\" class="));
  // The fragment's content is the full page's main element.
  EXPECT_THAT(fragment.body, HasSubstr("</header>" + Main(full.body).substr(6)));
  // A history restore replaces the whole body: it gets the whole page.
  EXPECT_EQ(Get("/en/moor", {"HX-Request: true", "HX-History-Restore-Request: true"}).body, full.body);

  e2e::Response head = e2e::Request(server->port(), "HEAD", "/en/moor");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), full.Header("Content-Type"));
  EXPECT_EQ(head.body, "");
}

TEST_F(ExampleSite, FeedsAndSitemap) {
  e2e::Response de = Get("/de/feed.xml");
  ASSERT_EQ(de.status, 200);
  EXPECT_EQ(de.Header("Content-Type").value_or(""), "application/atom+xml; charset=utf-8");
  EXPECT_THAT(All(de.body, "<entry><title>[^<]*</title><link href=\"([^\"]*)\""),
              ElementsAre(kOrigin + "/de/moor", kOrigin + "/de/werkzeuge", kOrigin + "/de/torf"));
  EXPECT_THAT(All(Get("/en/feed.xml").body, "<entry><title>[^<]*</title><link href=\"([^\"]*)\""),
              ElementsAre(kOrigin + "/en/moor", kOrigin + "/en/werkzeuge"));
  EXPECT_THAT(de.body, HasSubstr("<content type=\"html\"><![CDATA[<h2 id=\"die-liste\">Die Liste</h2>\n<table>"));

  e2e::Response sitemap = Get("/sitemap.xml");
  ASSERT_EQ(sitemap.status, 200);
  EXPECT_EQ(sitemap.Header("Content-Type").value_or(""), "application/xml; charset=utf-8");
  EXPECT_THAT(All(sitemap.body, "<loc>([^<]*)</loc>"),
              ElementsAre(kOrigin + "/de/", kOrigin + "/en/", kOrigin + "/de/moor", kOrigin + "/en/moor",
                          kOrigin + "/de/torf", kOrigin + "/de/werkzeuge", kOrigin + "/en/werkzeuge"));
  // The cover is a file of the static set here, served as every file is.
  e2e::Response cover = Get("/images/moor.jpg");
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.Header("Content-Type").value_or(""), "image/jpeg");
}

}  // namespace
