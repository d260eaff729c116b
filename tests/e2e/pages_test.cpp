// The pages as a browser and as htmx receive them, against the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fetches pages over HTTP and compares the bodies with markup written out here, mostly byte for
// byte, so a change to the server's templates must be repeated in these constants. FullPage joins
// kHead, two Link results and the content of main into an expected document. kTile is that content
// for the home pages and the entire body of their fragment. The fixture's tests share one server
// and keep no state between them, while the log test starts its own because it checks that
// server's complete output.
class Pages : public e2e::SharedServerTest {};

// LANG is a placeholder that FullPage replaces. It must stay the first match for those four
// capitals, since only that one is replaced.
const std::string kHead =
    "<!doctype html><html lang=\"LANG\"><head><meta charset=\"UTF-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1.0\"><title>hello</title><link rel=\"icon\" type=\"image/png\" "
    "href=\"/favicon.png\"><link href=\"/css/output.css\" rel=\"stylesheet\"><script "
    "src=\"/js/htmx.min.js\"></script></head><body class=\"bg-black\" hx-boost=\"true\" hx-target=\"main\"><header "
    "class=\"fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start\"><a class=\"text-white "
    "text-2xl\" href=\"/\">Quillmoor</a><nav class=\"flex gap-2 p-2\">";

std::string Link(const std::string& code, const std::string& href) {
  return "<a href=\"" + href + "\" hreflang=\"" + code +
         "\" data-no-translate class=\"text-white hover:underline uppercase\">" + code + "</a>";
}

// The full page around main's content, with the two language links in whichever order they come.
::testing::Matcher<std::string> FullPage(const std::string& lang, const std::string& deHref, const std::string& enHref,
                                         const std::string& main) {
  // Work on a copy, as kHead is shared by every call.
  std::string head = kHead;
  head.replace(head.find("LANG"), 4, lang);
  std::string tail = "</nav></header><main>" + main + "</main></body></html>";
  return ::testing::AnyOf(head + Link("de", deHref) + Link("en", enHref) + tail,
                          head + Link("en", enHref) + Link("de", deHref) + tail);
}

const std::string kTile =
    "<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"https://picsum.photos/500/1000\" loading=\"lazy\" "
    "class=\"row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover\"><div class=\"row-start-1 "
    "col-start-1\"><a class=\"flex items-center justify-center h-full text-white\" href=\"/asdf\"><h2 class=\"text-3xl "
    "font-bold text-white hover:underline text-shadow-lg\">asdfAasdf!</h2></a></div></div>";

TEST_F(Pages, ContentPageIsTheWholeDocument) {
  e2e::Response r = e2e::Request(port(), "GET", "/de/asdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The page is sent in chunks, so its length is not announced up front.
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_TRUE(r.chunked);
  EXPECT_THAT(r.body, FullPage("de", "/de/asdf", "/en/asdf", "<h2>asdf</h2>"));
}

// scripts/dev.sh's proxy adds a live-reload script to full pages; the server itself never does.
TEST_F(Pages, NoDevScriptInFullPages) {
  for (const char* target : {"/de/", "/en/asdf"}) {
    e2e::Response r = e2e::Request(port(), "GET", target);
    EXPECT_THAT(r.body, Not(HasSubstr("__dev/events"))) << target;
    // The bare tag is matched, so the htmx script in kHead, which has a src attribute, does not
    // trip this.
    EXPECT_THAT(r.body, Not(HasSubstr("<script>"))) << target;
  }
}

TEST_F(Pages, HomePages) {
  struct Case {
    std::string target, lang, deHref, enHref;
  };
  // The path without the final slash is answered directly with 200, not redirected, and the
  // language links never carry that slash.
  for (const Case& c :
       {Case{"/de/", "de", "/de", "/en"}, Case{"/de", "de", "/de", "/en"}, Case{"/en/", "en", "/de", "/en"}}) {
    e2e::Response r = e2e::Request(port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_THAT(r.body, FullPage(c.lang, c.deHref, c.enHref, kTile)) << c.target;
  }
}

TEST_F(Pages, FragmentsOnlyForHxRequestTrue) {
  e2e::Response page = e2e::Request(port(), "GET", "/en/anything-at-all", {"HX-Request: true"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h2>anything-at-all</h2>");
  // A content page's fragment goes out as text/plain, unlike the home fragment below, which is
  // text/html.
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  e2e::Response home = e2e::Request(port(), "GET", "/de/", {"HX-Request: true"});
  EXPECT_EQ(home.body, kTile);
  EXPECT_EQ(home.Header("Content-Type").value_or(""), "text/html; charset=utf-8");

  // Only the exact lower-case value selects a fragment. The empty entry stands for a request
  // without the header.
  for (std::string value : {"True", "TRUE", "1", ""}) {
    std::vector<std::string> headers;
    if (!value.empty()) headers.push_back("HX-Request: " + value);
    e2e::Response r = e2e::Request(port(), "GET", "/de/asdf", headers);
    EXPECT_THAT(r.body, testing::StartsWith("<!doctype html>")) << value;
  }
}

TEST_F(Pages, HeadingsAreEscapedAndDecoded) {
  struct Case {
    std::string target, heading;
  };
  // Decoding comes before escaping: %22 becomes a quote and then &#34;. A file name below a
  // language is an ordinary page, and one trailing slash is dropped from the heading.
  for (const Case& c : {Case{"/de/%3Cb%3E", "&lt;b&gt;"}, Case{"/de/caf%C3%A9", "caf\xc3\xa9"},
                        Case{"/de/a%22b'c&d", "a&#34;b&#39;c&amp;d"}, Case{"/de/favicon.png", "favicon.png"},
                        Case{"/de/asdf/", "asdf"}}) {
    e2e::Response r = e2e::Request(port(), "GET", c.target, {"HX-Request: true"});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, "<h2>" + c.heading + "</h2>") << c.target;
  }
}

TEST_F(Pages, HeadSendsTheHeadersWithoutBody) {
  std::string raw = e2e::Exchange(port(), "HEAD /de/asdf HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(raw, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(raw, testing::EndsWith("\r\n\r\n"));
}

// A page is a GET with one segment after the language; another method or a second segment gets 404
// here.
TEST_F(Pages, OtherMethodsAndDeeperPathsGoToTheFiles) {
  EXPECT_EQ(e2e::Request(port(), "POST", "/de/asdf").status, 404);
  EXPECT_EQ(e2e::Request(port(), "GET", "/de/a/b").status, 404);
}

// Each full page writes one diagnostic line to stdout and, to stderr, one Debug line, one
// "path for lang" line per language and the request line. The requests share one connection:
// only the lines of one connection are bound to come in the order of its answers. Nothing else
// is sent, so the lines must arrive without further traffic.
TEST(PageLogs, DiagnosticAndLogLinesPerPage) {
  e2e::ServerProcess p;
  std::string pipelined;
  // The six requests go out in one write. Only the last, without a query, asks for the connection
  // to be closed, so the earlier ones keep it open.
  for (std::string q : {"?c", "?c=1", "?C", "?cc", "?x=1&c=2", ""})
    pipelined +=
        "GET /de/asdf" + q + " HTTP/1.1\r\nHost: localhost\r\n" + (q.empty() ? "Connection: close\r\n" : "") + "\r\n";
  ASSERT_EQ(e2e::ParseResponses(e2e::Exchange(p.port(), pipelined)).size(), 6u);
  // The request line is the last of a page's four, so once six have arrived the other records are
  // in as well.
  auto requests = p.WaitRecords("INFO request ", 6);
  ASSERT_EQ(requests.size(), 6u);
  p.WaitStdoutLines(6);
  // A parameter named exactly c, with or without a value and in any position, gives false; C and
  // cc do not count.
  EXPECT_EQ(p.Stdout(),
            "layout:  false\nlayout:  false\nlayout:  true\nlayout:  true\nlayout:  false\nlayout:  true\n");

  std::vector<std::string> records;
  // Start-up records are dropped so that index 0 is the first page's first line.
  for (auto& r : p.LogRecords())
    if (r.rfind("INFO registering", 0) != 0 && r.rfind("INFO Server started", 0) != 0) records.push_back(r);
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0], "DEBUG HX-Request value=\"\"");
  // Both languages' records read the same, so their relative order cannot matter.
  EXPECT_EQ(records[1], "INFO path for lang path=\"[de asdf]\"");
  EXPECT_EQ(records[2], "INFO path for lang path=\"[de asdf]\"");
  // The logged path lacks the /de prefix, and the duration varies, so only the start is compared.
  EXPECT_THAT(records[3], testing::StartsWith("INFO request method=GET path=/asdf duration="));
  // Six pages with four records each: one Debug, two path and one request line.
  EXPECT_EQ(records.size(), 24u);
}

}  // namespace
