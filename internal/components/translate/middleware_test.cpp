/*
 * Sends requests through the language-prefix middleware and checks both ways out: a redirect when
 * the first segment is no supported code, or a hand-on to the next handler with the path cut and
 * the context filled. Recording acts as that next handler and copies what it gets into a Seen,
 * while the Recorder shows what was written to the response. The last tests call detectLanguage
 * directly, without a request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/components/translate/resource.h"
#include "platform/router/router.h"
#include "tests/support/httptest.h"

namespace translate {
namespace {

namespace http = platform::http;
using platform::httptest::Recorder;
using platform::httptest::TestRequest;

// What the next handler saw.
struct Seen {
  bool called = false;
  std::string path, escapedPath, rawQuery, language;
  const Service* service = nullptr;
};

// The handler writes into seen by reference, so seen must outlive it. A language that is missing
// or no text leaves its field empty.
http::HandlerPtr Recording(Seen& seen) {
  return http::MakeHandler([&seen](http::ResponseWriter&, const http::Request& r) {
    seen.called = true;
    seen.path = r.url().path;
    seen.escapedPath = r.url().escapedPath;
    seen.rawQuery = r.url().rawQuery;
    if (const http::Value* v = r.context().Lookup(languageKey); v && v->AsText()) seen.language = *v->AsText();
    if (const http::Value* v = r.context().Lookup(translationServiceKey))
      seen.service = v->AsRef<const Service>(serviceKind);
  });
}

TEST(Service, NewHoldsGermanAndEnglishWithGermanAsDefault) {
  auto s = New();
  std::vector<std::string> codes(s->SupportedLanguages().begin(), s->SupportedLanguages().end());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(s->DefaultLanguage(), "de");
  EXPECT_TRUE(s->Supports("en"));
  EXPECT_FALSE(s->Supports("EN"));
  EXPECT_FALSE(s->Supports(""));
}

// The new target is checked in two forms: percent-escaped in the Location header and HTML-escaped
// in the body, where the & of a query turns into an entity.
struct RedirectCase {
  const char* method;
  const char* target;
  const char* acceptLanguage;  // nullptr: no header
  const char* location;
  const char* body;  // for GET; other methods get none
};

// The target is built from the decoded path, so /a/%2E%2E/b becomes /de/a/../b and is cleaned to
// /de/b. A first segment that is merely like a code, as DE or deutsch, is kept behind the detected
// language. /x? has an empty query and loses its question mark.
TEST(Middleware, RequestsWithoutALanguagePrefixAreRedirectedWith302) {
  const RedirectCase cases[] = {
      {"GET", "/", nullptr, "/de/", "<a href=\"/de/\">Found</a>.\n\n"},
      {"GET", "/", "en-US,en;q=0.9,de;q=0.8", "/en/", "<a href=\"/en/\">Found</a>.\n\n"},
      {"GET", "/x/", nullptr, "/de/x/", "<a href=\"/de/x/\">Found</a>.\n\n"},
      {"GET", "/x?y=1", nullptr, "/de/x?y=1", "<a href=\"/de/x?y=1\">Found</a>.\n\n"},
      {"GET", "/x?a=1&b=2", nullptr, "/de/x?a=1&b=2", "<a href=\"/de/x?a=1&amp;b=2\">Found</a>.\n\n"},
      {"GET", "/x?", nullptr, "/de/x", "<a href=\"/de/x\">Found</a>.\n\n"},
      {"GET", "/xx/y", nullptr, "/de/xx/y", "<a href=\"/de/xx/y\">Found</a>.\n\n"},
      {"GET", "/DE/x", nullptr, "/de/DE/x", "<a href=\"/de/DE/x\">Found</a>.\n\n"},
      {"GET", "/caf%C3%A9", nullptr, "/de/caf%c3%a9", "<a href=\"/de/caf\xc3\xa9\">Found</a>.\n\n"},
      {"GET", "/favicon.png/", "fr, en", "/en/favicon.png/", "<a href=\"/en/favicon.png/\">Found</a>.\n\n"},
      {"GET", "/a/%2E%2E/b", nullptr, "/de/b", "<a href=\"/de/b\">Found</a>.\n\n"},
      {"GET", "/100%25", nullptr, "/de/100%", "<a href=\"/de/100%\">Found</a>.\n\n"},  // not cleaned
      {"GET", "/a%09b", nullptr, "/de/a%09b", "<a href=\"/de/a\tb\">Found</a>.\n\n"},  // no raw control in a header
      {"GET", "/deutsch", nullptr, "/de/deutsch", "<a href=\"/de/deutsch\">Found</a>.\n\n"},
      {"GET", "http://example.com", nullptr, "/de", "<a href=\"/de\">Found</a>.\n\n"},
      {"POST", "/", nullptr, "/de/", ""},
      {"HEAD", "/", nullptr, "/de/", ""},
      {"PUT", "/x?y=1", "en", "/en/x?y=1", ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Seen seen;
    auto h = New()->Middleware(Recording(seen));
    TestRequest req = c.acceptLanguage ? TestRequest(c.method, c.target, {{"accept-language", c.acceptLanguage}})
                                       : TestRequest(c.method, c.target);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    h->Serve(w, req.request());
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.Get("Location"), c.location);
    const std::string method = c.method;
    // HEAD gets the content type of a GET without its body; the other methods get neither.
    EXPECT_EQ(w.Has("Content-Type"), method == "GET" || method == "HEAD");
    EXPECT_EQ(w.body(), method == "GET" ? c.body : "");
  }
}

struct HandOnCase {
  const char* target;
  const char* path;
  const char* escapedPath;
  const char* rawQuery;
  const char* language;
};

// The scan runs on the decoded path, so /de%2Fx is cut like /de/x. In //de///x//y// it skips the
// leading slashes, takes de, then copies x and y with one slash before each. Only the first code
// goes: /en/de/x leaves /de/x.
TEST(Middleware, PrefixedRequestsAreHandedOnWithThePrefixCutAndTheLanguageInTheContext) {
  const HandOnCase cases[] = {
      {"/de", "/", "/", "", "de"},
      {"/de/", "/", "/", "", "de"},
      {"/de/asdf", "/asdf", "/asdf", "", "de"},
      {"/de/x/", "/x", "/x", "", "de"},
      {"/de//x", "/x", "/x", "", "de"},
      {"//de///x//y//", "/x/y", "/x/y", "", "de"},
      {"/en/de/x", "/de/x", "/de/x", "", "en"},
      {"/de?x=1", "/", "/", "x=1", "de"},
      {"/de/a%20b", "/a b", "/a%20b", "", "de"},
      {"/de/a%2Fb", "/a/b", "/a/b", "", "de"},  // an escaped slash separates segments here
      {"/en/%2E%2E/x", "/../x", "/../x", "", "en"},
      {"/de%2Fx", "/x", "/x", "", "de"},
  };
  for (const HandOnCase& c : cases) {
    SCOPED_TRACE(c.target);
    Seen seen;
    auto service = New();
    auto h = service->Middleware(Recording(seen));
    TestRequest req("GET", c.target);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    h->Serve(w, req.request());
    ASSERT_TRUE(seen.called);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.escapedPath, c.escapedPath);
    EXPECT_EQ(seen.rawQuery, c.rawQuery);
    EXPECT_EQ(seen.language, c.language);
    EXPECT_EQ(seen.service, service.get());
    // The URL record is shared: the layers outside see the rewritten path; the context values
    // stay with the layers inside.
    EXPECT_EQ(req.url().path, c.path);
    EXPECT_EQ(req.request().context().Lookup(languageKey), nullptr);
    EXPECT_EQ(w.status(), 0) << "the middleware wrote to the response";
  }
}

// Decoded, the request is /de/../x, and the middleware hands on /../x as it is. The router then
// answers by itself with a redirect to the cleaned path, so the recording handler is not reached.
// The Location lacks the language, as the router is given only the rewritten path.
TEST(Middleware, InnerRouterCleansDotSegmentsThatThePrefixHid) {
  Seen seen;
  auto site = std::make_shared<platform::router::Router>();
  ASSERT_FALSE(site->Handle("/", Recording(seen)));
  auto h = New()->Middleware(site);
  TestRequest req("GET", "/de/%2E%2E/x?q=1");
  Recorder w;
  h->Serve(w, req.request());
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.Get("Location"), "/x?q=1");
}

// The pointer from New() is a temporary, gone once h is made; Middleware took a share of its own
// through weak_from_this. Without that share, both the context value and the redirect below would
// read a dead service.
TEST(Middleware, KeepsItsServiceAlive) {
  Seen seen;
  http::HandlerPtr h = New()->Middleware(Recording(seen));  // the only owner of the service is h
  TestRequest req("GET", "/en/x", {{"Accept-Language", "en"}});
  Recorder w;
  h->Serve(w, req.request());
  ASSERT_NE(seen.service, nullptr);
  EXPECT_EQ(seen.service->DefaultLanguage(), "de");

  TestRequest redirected("GET", "/x", {{"Accept-Language", "en"}});
  h->Serve(w, redirected.request());
  EXPECT_EQ(w.Get("Location"), "/en/x");
}

// A part is trimmed, cut at the semicolon, looked up whole, then again up to its first hyphen. So
// en- is found by its base en, -en has an empty base and finds nothing, and en_US has no hyphen to
// cut at. A broken UTF-8 sequence stays in the tag and spoils the match.
TEST(DetectLanguage, FirstPartWhoseTagOrBaseIsSupportedDecides) {
  // A default that is no code of the table shows when nothing matched.
  Service s({{"de", {}}, {"en", {}}}, "none");
  const std::pair<const char*, const char*> cases[] = {
      {"", "none"},
      {"fr", "none"},
      {"en-GB", "en"},
      {"fr, en", "en"},
      {"de;q=0, en", "de"},  // quality values are not weighed
      {" en;q=0.5", "en"},
      {"en ;q=0.5", "none"},  // the tag is not trimmed again
      {"EN", "none"},
      {"De-CH", "none"},
      {"*", "none"},
      {"en_US", "none"},
      {"en-", "en"},
      {"-en", "none"},
      {",,en", "en"},
      {"fr,", "none"},
      {"\t\n\v\f\r en \t", "en"},
      {"\xc2\x85"
       "en",
       "en"},  // next line
      {"\xc2\xa0"
       "en;q=0.8",
       "en"},                    // no-break space
      {"en\xe2\x80\x83", "en"},  // em space
      {"\xe3\x80\x80"
       "de\xe2\x80\xa8",
       "de"},  // ideographic space, line separator
      {"\xe2\x80\x8b"
       "en",
       "none"},  // zero-width space is no white space
      {"\xff"
       "en",
       "none"},
      {"en\xc2", "none"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(s.detectLanguage(header), want) << '"' << header << '"';
}

// Here de is both the fallback and a supported code, so the result alone cannot show that nothing
// matched; the test above does.
TEST(DetectLanguage, SiteServiceFallsBackToGerman) {
  auto s = New();
  for (const char* header : {"", "fr", "EN", "*", "en_US", "en ;q=0.5"})
    EXPECT_EQ(s->detectLanguage(header), "de") << header;
  EXPECT_EQ(s->detectLanguage("en-GB"), "en");
}

}  // namespace
}  // namespace translate
