/*
 * Checks what Redirect sends, with a TestRequest supplying the method and base path and a Recorder
 * keeping status, headers and body in memory. Most tests are tables in which each row gets a fresh
 * request and recorder, so no header or body carries over, and SCOPED_TRACE names the failing row.
 * They cover path cleaning, relative targets, targets that could lead to another host, and the
 * effect of the method. The last test covers StatusText, whose phrases for 302 and 307 are the
 * ones the redirect bodies show.
 */
#include "platform/http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/httptest.h"

namespace platform::http {
namespace {

using httptest::Recorder;
using httptest::TestRequest;

struct LocationCase {
  const char* target;
  const char* header;  // the Location header
  const char* href;    // the location as the GET body's link shows it
};

// Cleaning drops empty and "." segments and lets ".." take the segment before it:
// "/de//x/./y/../z" loses the empty one, the dot and y, leaving "/de/x/z". The header and the link
// are escaped differently: the header percent-escapes the two bytes of the accented letter, the
// link keeps them but HTML-escapes an ampersand.
TEST(Redirect, LocationIsCleanedWhenTheTargetIsAPathAndUsedAsItIsOtherwise) {
  const LocationCase cases[] = {
      {"/de/", "/de/", "/de/"},
      {"/de/x/", "/de/x/", "/de/x/"},  // the trailing slash stays
      {"/de//x/./y/../z", "/de/x/z", "/de/x/z"},
      {"/de/x/..", "/de", "/de"},
      {"/de/./x?q=a//b/../c", "/de/x?q=a//b/../c", "/de/x?q=a//b/../c"},  // the query is left alone
      {"/de/./x?q=%zz", "/de/x?q=%zz", "/de/x?q=%zz"},
      {"/de/caf\xc3\xa9", "/de/caf%c3%a9", "/de/caf\xc3\xa9"},
      {"/de/x?a=1&b=2", "/de/x?a=1&b=2", "/de/x?a=1&amp;b=2"},
      {"/de/<\"'>", "/de/<\"'>", "/de/&lt;&#34;&#39;&gt;"},
      {"/de/%2E%2E/x", "/de/%2E%2E/x", "/de/%2E%2E/x"},
      // Not a valid URL reference: no cleaning.
      {"/de/./100%", "/de/./100%", "/de/./100%"},
      {"/de/./%4g", "/de/./%4g", "/de/./%4g"},
      {"/de/a\x01/../b", "/de/a%01/../b", "/de/a\x01/../b"},
      {"/de/a\tb\x7f", "/de/a%09b%7f", "/de/a\tb\x7f"},
      {"/de/a\r\n/../b", "/de/a  /../b", "/de/a\r\n/../b"},  // CR and LF never reach the header
      // Targets with a scheme are the caller's to choose.
      {"https://example.com/a/../b", "https://example.com/a/../b", "https://example.com/a/../b"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.target);
    TestRequest req("GET", "/");
    Recorder w;
    Redirect(w, req.request(), c.target, 302);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.Get("Location"), c.header);
    EXPECT_EQ(w.body(), std::string("<a href=\"") + c.href + "\">Found</a>.\n\n");
  }
}

// The request path "/a/b" gives the base directory "/a/", so "../c" becomes "/a/../c" and then
// "/c", and an empty target gives the directory itself. "1:b" is expected back unchanged, not as
// "/a/1:b".
TEST(Redirect, RelativeTargetsAreResolvedAgainstTheRequestDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"c?x=1", "/a/c?x=1"}, {"../c", "/c"}, {"./", "/a/"}, {"", "/a/"}, {"?q", "/a/?q"}, {"1:b", "1:b"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    TestRequest req("GET", "/a/b");
    Recorder w;
    Redirect(w, req.request(), target, 302);
    EXPECT_EQ(w.Get("Location"), location);
  }
}

// Each expected location starts with a single slash, which keeps the host name an ordinary path
// segment. In "//evil.example/../x?y" the ".." then removes that segment, leaving "/x?y".
TEST(Redirect, LocationNeverPointsAtAnotherHost) {
  // Browsers read "\" as "/" and drop tabs, newlines and leading controls: each of these would
  // otherwise be a protocol-relative reference to evil.example.
  const std::pair<const char*, const char*> cases[] = {
      {"//evil.example/x", "/evil.example/x"},
      {"///evil.example", "/evil.example"},
      {"/\\evil.example", "/evil.example"},
      {"/\\/evil.example", "/evil.example"},
      {"\\\\evil.example", "/evil.example"},
      {"/\t/evil.example", "/evil.example"},
      {"/\n/evil.example/%zz", "/evil.example/%zz"},
      {"\x01//evil.example", "/evil.example"},
      {"//evil.example/../x?y", "/x?y"},
      {"/%2F/evil.example", "/%2F/evil.example"},  // an escaped slash is no slash
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    TestRequest req("GET", "/");
    Recorder w;
    Redirect(w, req.request(), target, 307);
    EXPECT_EQ(w.Get("Location"), location);
  }
}

// Of these methods only GET gets the link as a body; HEAD gets the same Content-Type with an empty
// body, the others neither. Methods are case-sensitive, so "get" counts as one of the others.
TEST(Redirect, ContentTypeAndBodyDependOnTheMethod) {
  struct {
    const char* method;
    int status;
    bool contentType;
    const char* body;
  } cases[] = {
      {"GET", 302, true, "<a href=\"/de/\">Found</a>.\n\n"},
      {"GET", 307, true, "<a href=\"/de/\">Temporary Redirect</a>.\n\n"},
      {"HEAD", 302, true, ""},
      {"POST", 302, false, ""},
      {"PUT", 307, false, ""},
      {"get", 302, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    TestRequest req(c.method, "/");
    Recorder w;
    Redirect(w, req.request(), "/de/", c.status);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Get("Location"), "/de/");
    EXPECT_EQ(w.Has("Content-Type"), c.contentType);
    if (c.contentType) {
      EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(Redirect, KeepsAContentTypeTheHandlerChose) {
  TestRequest req("GET", "/");
  Recorder w;
  // Must come before Redirect, since Recorder copies the headers when the status is written and
  // ignores later changes. A type already present also means that no HTML body is written, even
  // for GET.
  w.Headers().Set("Content-Type", "application/json");
  Redirect(w, req.request(), "/x", 302);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "");
}

// Codes without a known phrase, here 299 and 0, give an empty text.
TEST(StatusText, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"},
      {299, ""},
      {0, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

}  // namespace
}  // namespace platform::http
