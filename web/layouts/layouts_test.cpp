/*
 * Renders the page layout and the choice between whole page and bare component into a recorder,
 * then compares the bytes, the log lines and what reaches standard output with literal
 * expectations. LayoutTest builds a context as the language middleware would leave it and calls
 * Base and PathSegments directly. RenderTest adds a request on top and goes through Render,
 * gathering the outcome in a Result that owns its strings. The expected page is put together from
 * kHead, the links from languageLink and a fixed tail, so a change to the layout's markup has to
 * be repeated here byte for byte.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/translate/context.h"
#include "internal/components/translate/resource.h"
#include "internal/templer/middleware.h"
#include "platform/base/arena.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/log/log.h"
#include "tests/support/httptest.h"
#include "tests/support/log_capture.h"
#include "web/html/template.h"
#include "web/layouts/base.h"
#include "web/layouts/render.h"
#include "web/layouts/segments.h"

namespace layouts {
namespace {

namespace http = platform::http;
using platform::Error;
using platform::httptest::Recorder;
using platform::logtest::LogCapture;

// Renders through html::Template like a compiled template, so inside Base it takes the
// reused-buffer path, and alone it acquires and releases the buffer itself.
class Stub : public html::Component {
 public:
  Error render(const http::Context& ctx, http::Writer& w) const override {
    return html::Template(ctx, w, "test/stub", [&](html::Out& out) { return out.Text("<p>stub</p>"); });
  }
};

// What reaches file descriptor 1 while it lives, write by write.
class StdoutCapture {
 public:
  // After construction descriptor 1 is the pipe's one write end, which Finish relies on. The class
  // has no destructor, so Finish must be called exactly once to put standard output back.
  StdoutCapture() {
    // Text that stdio still holds from before belongs to the real output; unflushed, it would end
    // up in the capture.
    std::fflush(stdout);
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  // Restoring descriptor 1 also closes the pipe's last write end, and that gives the read loop its
  // end of file; reading first would block. Nothing drains the pipe until then, so the captured
  // text must fit in the pipe's own buffer.
  std::string Finish() {
    // Moves what stdio has buffered into the pipe while descriptor 1 still leads there.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds_[0]);
    return got;
  }

 private:
  int fds_[2];
  int saved_;
};

// The page from the doctype to the opened nav, for language "de" and title "hello". Tests with
// another language or title edit a copy.
constexpr std::string_view kHead =
    R"(<!doctype html><html lang="de"><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>hello</title><link rel="icon" type="image/png" href="/favicon.png"><link href="/css/output.css" rel="stylesheet"><script src="/js/htmx.min.js"></script></head><body class="bg-black" hx-boost="true" hx-target="main"><header class="fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start"><a class="text-white text-2xl" href="/">Quillmoor</a><nav class="flex gap-2 p-2">)";

// Escapes nothing: href must be given as it appears in the markup, such as /de/a&amp;b.
std::string languageLink(std::string_view href, std::string_view code) {
  return std::string(R"(<a href=")") + std::string(href) + R"(" hreflang=")" + std::string(code) +
         R"(" data-no-translate class="text-white hover:underline uppercase">)" + std::string(code) + "</a>";
}

class LayoutTest : public ::testing::Test {
 protected:
  // The context of a request for path behind the language middleware.
  http::Context requestContext(std::string_view path, std::string_view lang = "de") {
    return root.With(templer::pathKey, http::Value::Text(path))
        .With(translate::translationServiceKey, http::Value::Ref(translate::serviceKind, service.get()))
        .With(translate::languageKey, http::Value::Text(lang));
  }

  // Declared before root, which is built on it; members are initialized in this order.
  platform::Arena arena;
  http::Context root{arena};
  // The contexts carry just the raw pointer from service.get(), so this owner must outlive every
  // render.
  std::shared_ptr<const translate::Service> service = translate::New();
};

// The recorded path supplies the links: /de/asdf keeps its language in one link and becomes
// /en/asdf in the other. A trailing slash is dropped, so /de/ and /de give the same pair, and an
// ampersand comes out escaped.
TEST_F(LayoutTest, BaseWritesTheDocumentAroundItsChildren) {
  struct Case {
    std::string_view path, deHref, enHref;
  } cases[] = {
      {"/de/asdf", "/de/asdf", "/en/asdf"},
      {"/de/", "/de", "/en"},
      {"/de", "/de", "/en"},
      {"/en/x/y", "/de/x/y", "/en/x/y"},
      {"/de/a&b", "/de/a&amp;b", "/en/a&amp;b"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Stub stub;
    Recorder w;
    http::Context ctx = html::AttachChildren(requestContext(c.path), stub);
    EXPECT_FALSE(Base("hello").render(ctx, w));

    std::string nav;
    // Follows the service's own order of languages, so the test doesn't fix one. Any code but "de"
    // takes enHref, which fits the two links expected below.
    for (std::string_view code : translate::SupportedLanguages(ctx))
      nav += languageLink(code == "de" ? c.deHref : c.enHref, code);
    EXPECT_EQ(w.body(), std::string(kHead) + nav + "</nav></header><main><p>stub</p></main></body></html>") << c.path;
    // The nested stub writes into the buffer Base acquired, so one release, and one flush, covers
    // both.
    EXPECT_EQ(w.flushes(), 1);
    // One "path for lang" line per language link.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(std::all_of(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.starts_with("INFO path for lang "); }));
  }
}

// The piece before a leading slash is not listed, while later empty pieces are: "/a//b/" gives a,
// empty, b, empty. An empty path still gives one empty segment.
TEST_F(LayoutTest, PathSegmentsCutTheRecordedPathAtEverySlash) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> want;
  } cases[] = {
      {"/de/asdf", {"de", "asdf"}},   {"/de/", {"de", ""}}, {"/", {""}}, {"", {""}},
      {"/a//b/", {"a", "", "b", ""}}, {"//", {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = PathSegments(root.With(templer::pathKey, http::Value::Text(c.path)));
    EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), c.want) << c.path;
  }
}

// With neither service nor language in the context the page still renders, with an empty lang and
// no links, and one error is logged. No children are attached either, so main stays empty.
TEST_F(LayoutTest, BaseWithoutServiceHasAnEmptyNav) {
  LogCapture log;
  Recorder w;
  http::Context ctx = root.With(templer::pathKey, http::Value::Text("/de/x"));
  EXPECT_FALSE(Base("a&b").render(ctx, w));
  std::string want(kHead);
  // The counts are the lengths of the replaced texts: 9 for lang="de" and 12 for <title>hello.
  want.replace(want.find(R"(lang="de")"), 9, R"(lang="")");
  want.replace(want.find("<title>hello"), 12, "<title>a&amp;b");
  EXPECT_EQ(w.body(), want + "</nav></header><main></main></body></html>");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("ERROR could not extract translation service from context for getting"));
}

class RenderTest : public LayoutTest {
 protected:
  struct Result {
    std::string body, stdoutText;
    std::vector<std::string> log;
    // Copies: the recorder's fields live in its arena, which ends with it.
    std::vector<std::pair<std::string, std::string>> responseHeader;
    int status;
  };
  // Each entry of hxRequest becomes a header field of its own, and an empty list means the header
  // is absent. A default fail means that writes succeed.
  Result render(std::string_view rawQuery, const std::vector<std::string_view>& hxRequest,
                const html::Component& component, Error fail = {},
                const std::vector<http::Header::Field>& moreHeader = {}) {
    http::Header header(arena.resource());
    for (std::string_view v : hxRequest) header.Add("Hx-Request", v);
    for (const auto& f : moreHeader) header.Add(f.name, f.value);
    http::URL url(arena.resource());
    url.path = "/asdf";
    url.rawQuery = rawQuery;
    http::Context ctx = requestContext("/de/asdf");
    http::Request r(ctx, header, url);
    Recorder w;
    if (fail) w.FailWritesFrom(0, fail);
    // Debug level is needed to catch the HX-Request line that the tests compare.
    LogCapture log(platform::log::Level::Debug);
    StdoutCapture out;
    Render(ctx, w, r, component);
    Result res{w.body(), out.Finish(), {}, {}, w.status()};
    for (const auto& f : w.header().fields()) res.responseHeader.emplace_back(f.name, f.value);
    // The layout's language-link lines are left out, so page and fragment answers can be held to
    // the same expected log.
    for (const auto& l : log.lines)
      if (!l.starts_with("INFO path for lang")) res.log.push_back(l);
    return res;
  }
};

// The match is exact, in case and spaces, and the first of several values decides: "true" followed
// by "false" still gets the fragment. The logged value is quoted when it is empty or holds a
// space.
TEST_F(RenderTest, OnlyHXRequestTrueGetsTheComponentAlone) {
  struct Case {
    std::vector<std::string_view> hx;
    bool fragment;
    std::string_view logged;
  } cases[] = {
      {{"true"}, true, "value=true"},  {{"true", "false"}, true, "value=true"},
      {{"True"}, false, "value=True"}, {{"TRUE"}, false, "value=TRUE"},
      {{"1"}, false, "value=1"},       {{"true "}, false, "value=\"true \""},
      {{}, false, "value=\"\""},
  };
  for (const auto& c : cases) {
    Stub stub;
    Result res = render("", c.hx, stub);
    if (c.fragment) {
      EXPECT_EQ(res.body, "<p>stub</p>");
    } else {
      EXPECT_TRUE(res.body.starts_with(kHead)) << res.body;
      EXPECT_TRUE(res.body.ends_with("<main><p>stub</p></main></body></html>"));
    }
    EXPECT_EQ(res.log, std::vector<std::string>{"DEBUG HX-Request " + std::string(c.logged) + "\n"});
  }
}

// htmx's request for a history entry missing from its cache carries HX-Request: true as well,
// but its answer replaces the whole body, so it must be the whole page.
TEST_F(RenderTest, HistoryRestoreRequestGetsTheWholePage) {
  // The restore header counts only as exactly "true"; "True" or an empty value leaves the choice
  // to HX-Request.
  struct Case {
    std::vector<std::string_view> hx;
    std::string_view restore;
    bool fragment;
  } cases[] = {
      {{"true"}, "true", false}, {{}, "true", false},  {{"true"}, "True", true},
      {{"true"}, "false", true}, {{"true"}, "", true},
  };
  for (const auto& c : cases) {
    Stub stub;
    Result res = render("", c.hx, stub, {}, {{"hx-history-restore-request", c.restore}});
    if (c.fragment) {
      EXPECT_EQ(res.body, "<p>stub</p>") << c.restore;
    } else {
      EXPECT_TRUE(res.body.starts_with(kHead)) << c.restore << ": " << res.body;
      EXPECT_TRUE(res.body.ends_with("<main><p>stub</p></main></body></html>")) << c.restore;
    }
  }
}

// Page and fragment share one URL: the answer names the request headers it depends on, so that
// a cache (the browser's, when it goes back to the site from another document) never hands out
// the fragment for the page. Nothing else of the response is set.
TEST_F(RenderTest, EveryAnswerVariesOnTheHtmxHeaders) {
  // One fragment request and two page requests, without the header and with a value that doesn't
  // match.
  for (const std::vector<std::string_view>& hx : {std::vector<std::string_view>{"true"}, {}, {"1"}}) {
    Stub stub;
    Result res = render("", hx, stub);
    ASSERT_EQ(res.responseHeader.size(), 1u);
    EXPECT_EQ(res.responseHeader[0].first, "Vary");
    EXPECT_EQ(res.responseHeader[0].second, "HX-Request, HX-History-Restore-Request");
    EXPECT_EQ(res.status, 200);  // the default, which the first write commits
  }
}

// Keys are compared after decoding: %63=1 is c, but c%3D1 is a key named "c=1" and +c is a space
// and c. Pieces are cut at &, and one holding a semicolon yields no c.
TEST_F(RenderTest, DiagnosticLineTellsWhetherTheQueryHasC) {
  struct Case {
    std::string_view query;
    bool withLayout;
  } cases[] = {
      {"", true},       {"c", false},  {"c=", false},  {"c=1", false}, {"x=1&c", false}, {"a=1&c=2&b", false},
      {"%63=1", false}, {"C=1", true}, {"cc=1", true}, {"x=c", true},  {"c%3D1", true},  {"x=1;c=2", true},
      {"c;x=2", true},  {"+c", true},  {"=c", true},   {"x&=1", true},
  };
  for (const auto& c : cases) {
    Stub stub;
    Result res = render(c.query, {}, stub);
    EXPECT_EQ(res.stdoutText, c.withLayout ? "layout:  true\n" : "layout:  false\n") << c.query;
    // The flag changes nothing in the answer.
    EXPECT_TRUE(res.body.starts_with(kHead)) << c.query;
  }
}

TEST_F(RenderTest, RenderFailureIsLoggedOnce) {
  Stub stub;
  Error fail = Error::New("broken pipe");
  Result res = render("", {}, stub, fail);
  // The debug line and a single error; a failure reported by both layout and stub would make it
  // three.
  ASSERT_EQ(res.log.size(), 2u);
  EXPECT_EQ(res.log[0], "DEBUG HX-Request value=\"\"\n");
  EXPECT_TRUE(res.log[1].starts_with("ERROR error while rendering component err=\"broken pipe\" ctx=")) << res.log[1];
  // The ctx is the one the layout was given, which carries the render state.
  EXPECT_NE(res.log[1].find("html::renderStateKey 0 = render state"), std::string::npos) << res.log[1];
}

}  // namespace
}  // namespace layouts
