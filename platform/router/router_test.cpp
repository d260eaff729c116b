/*
 * Registers patterns on a Router, serves in-memory requests through it and checks which handler
 * ran or what the router answered itself. Handlers made by Named note their route in a shared Hit
 * and write no response, so a Recorder status of 0 shows that the router sent nothing of its own.
 * The first tests model a site's root and page routers; later ones cover precedence, decoded
 * wildcard values, redirects to cleaned paths, 400 and 404 answers, and patterns that Handle
 * refuses. Handle returns an Error that tests true on failure, hence ASSERT_FALSE where a
 * registration should succeed.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "tests/support/httptest.h"

namespace platform::router {
namespace {

using httptest::Recorder;
using httptest::TestRequest;

// What the handler of a route saw.
struct Hit {
  std::string route;
  // A copy, because the router keeps captured values in the request's arena, which is gone once
  // the case's TestRequest is.
  std::string uid;
};

// The handler copies name but refers to hit, so hit must live for as long as requests are served.
// Tests clear hit before each request; otherwise a route left from the previous case could pass
// for a match.
http::HandlerPtr Named(std::string name, Hit& hit) {
  return http::MakeHandler([name, &hit](http::ResponseWriter&, const http::Request& r) {
    hit.route = name;
    hit.uid = std::string(r.PathValue("uid"));
  });
}

// The root router of the site: one exact route per static file, the site chain under "/".
class RootRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"/css/input.css", "/css/output.css", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2",
                             "/fonts/Outfit-LatinExt-Variable.woff2", "/js/htmx.min.js", "/robots.txt"}) {
      ASSERT_FALSE(root.Handle(file, Named("file", hit)));
    }
    ASSERT_FALSE(root.Handle("/", Named("site", hit)));
  }
  Router root;
  Hit hit;
};

struct RouteCase {
  const char* method;
  const char* target;
  const char* route;
  const char* uid = "";
};

// No pattern here names a method, so all share one group, where literals are tried before the
// catch-all "/". "/css/" splits into "css" and an empty segment; the file routes under it fail at
// the second segment and the site takes it.
TEST_F(RootRouter, ExactFileRoutesWinForEveryMethodOtherPathsGoToTheSite) {
  const RouteCase cases[] = {
      {"GET", "/favicon.png", "file"},
      {"POST", "/favicon.png", "file"},
      {"DELETE", "/robots.txt", "file"},
      {"HEAD", "/css/output.css", "file"},
      {"GET", "/fonts/Outfit-Latin-Variable.woff2", "file"},
      {"GET", "/fav%69con.png", "file"},  // segments are compared decoded
      {"GET", "/favicon.png/", "site"},
      {"GET", "/FAVICON.PNG", "site"},
      {"GET", "/css", "site"},
      {"GET", "/css/", "site"},
      {"GET", "/css/output.css/x", "site"},
      {"GET", "/", "site"},
      {"GET", "/de/asdf", "site"},
      {"GET", "/de/favicon.png", "site"},
      {"OPTIONS", "/x", "site"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    hit = {};
    TestRequest req(c.method, c.target);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    root.Serve(w, req.request());
    EXPECT_EQ(hit.route, c.route);
    EXPECT_EQ(w.status(), 0) << "the router itself answered";
  }
}

TEST(SiteRouter, PageRoutesTakeGetAndHeadForRootAndOneSegmentTheFallbackTakesTheRest) {
  Hit hit;
  Router site;
  // Within the GET group the wildcard is tried before the end marker. "/" still reaches "home"
  // because it is one empty segment, which a wildcard refuses. "/x/" has two segments, too many
  // for "page", so the method-less group gets it.
  ASSERT_FALSE(site.Handle("GET /{$}", Named("home", hit)));
  ASSERT_FALSE(site.Handle("GET /{uid}", Named("page", hit)));
  ASSERT_FALSE(site.Handle("/", Named("fallback", hit)));

  const RouteCase cases[] = {
      {"GET", "/", "home"},
      {"HEAD", "/", "home"},
      {"GET", "/asdf", "page", "asdf"},
      {"HEAD", "/x", "page", "x"},
      {"GET", "/favicon.png", "page", "favicon.png"},
      {"GET", "/a%20b", "page", "a b"},
      {"GET", "/a%2Fb", "page", "a/b"},  // an escaped slash separates nothing
      {"GET", "/caf%C3%A9", "page", "caf\xc3\xa9"},
      {"GET", "/x/", "fallback"},
      {"GET", "/a/b", "fallback"},
      {"GET", "/css/output.css", "fallback"},
      {"POST", "/", "fallback"},
      {"POST", "/x", "fallback"},
      {"PUT", "/x", "fallback"},
      {"get", "/x", "fallback"},  // methods are compared case-sensitively
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    hit = {};
    TestRequest req(c.method, c.target);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    site.Serve(w, req.request());
    EXPECT_EQ(hit.route, c.route);
    EXPECT_EQ(hit.uid, c.uid);
  }
}

// The method-less patterns are tried in the order "/a/b", "/a/{y}", "/a/", "/h/{$}", "/{x}/c",
// "/{x}/{z}/", "/". POST "/h/x" shows the backtracking: "/h/{$}" wants an empty second segment,
// "/{x}/c" wants "c", "/{x}/{z}/" wants a third segment, and so "/" takes it.
TEST(Router, PrecedenceIsMethodGroupThenSegmentBySegmentWithBacktracking) {
  Hit hit;
  Router r;
  // Registration order does not matter, since Handle inserts each route at its sorted place. Each
  // handler is named after its own pattern, so a wrong choice is readable in the failure.
  for (const char* p :
       {"/a/b", "/a/{y}", "/{x}/c", "/a/", "/", "GET /a/{y}", "HEAD /h", "GET /h", "/h/{$}", "/{x}/{z}/"})
    ASSERT_FALSE(r.Handle(p, Named(p, hit))) << p;

  const RouteCase cases[] = {
      {"GET", "/a/b", "GET /a/{y}"},   // a route naming the method beats a more literal one without
      {"HEAD", "/a/q", "GET /a/{y}"},  // GET routes serve HEAD before method-less ones
      {"POST", "/a/b", "/a/b"},
      {"POST", "/a/c", "/a/{y}"},  // the literal first segment decides before the second is looked at
      {"POST", "/z/c", "/{x}/c"},
      {"POST", "/a/b/c", "/a/"},
      {"POST", "/a/", "/a/"},  // a wildcard takes no empty segment
      {"POST", "/a", "/"},     // "/a/" is no pattern for "/a"
      {"POST", "/z/y/w", "/{x}/{z}/"},
      {"HEAD", "/h", "HEAD /h"},
      {"GET", "/h", "GET /h"},
      {"POST", "/h", "/"},
      {"POST", "/h/", "/h/{$}"},
      {"POST", "/h/x", "/"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    hit = {};
    TestRequest req(c.method, c.target);
    Recorder w;
    r.Serve(w, req.request());
    EXPECT_EQ(hit.route, c.route);
  }
}

TEST(Router, WildcardValuesAreDecodedPerSegmentAndOutliveTheURLRecord) {
  std::string a, b;
  Router r;
  ASSERT_FALSE(r.Handle("/{a}/x/{b}", http::MakeHandler([&](http::ResponseWriter&, const http::Request& req) {
                          // Inner layers may rewrite the URL record; the values must not change with it.
                          req.RewritePath("/z");
                          a = std::string(req.PathValue("a"));
                          b = std::string(req.PathValue("b"));
                        })));

  struct {
    const char* escapedPath;
    const char* a;
    const char* b;
  } cases[] = {
      {"/one/x/two", "one", "two"},
      {"/%41%2f/x/%20", "A/", " "},
      {"/ok%20/x/bad%zz", "ok ", "bad%zz"},  // an invalid escape leaves its segment as it is
      {"/%/x/%4", "%", "%4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escapedPath);
    TestRequest req("GET", "/");
    // Written straight into the URL record, past ParseTarget, so that the router meets invalid
    // escapes whatever the parser makes of them. Splitting comes before decoding: "/%41%2f/x/%20"
    // has three segments, and the first becomes "A/" without being split at its escaped slash.
    req.url().escapedPath.assign(c.escapedPath);
    Recorder w;
    // A mark that no case expects, so a handler that never ran cannot pass for one that saw an
    // empty value.
    a = b = "?";
    r.Serve(w, req.request());
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

// The wildcard makes Serve pass on a copy of the request that carries the path value. The copy
// must keep the caller's context, and a rewrite made through it must show in the caller's URL
// record.
TEST(Router, HandlerGetsTheRequestItselfWithItsContextAndSharedURL) {
  static constexpr http::Kind kind{"test.key"};
  const http::Key key = http::Key::Text(kind, "k");
  Router r;
  std::string seen;
  ASSERT_FALSE(r.Handle("/{uid}", http::MakeHandler([&](http::ResponseWriter&, const http::Request& req) {
                          const http::Value* v = req.context().Lookup(key);
                          seen = v && v->AsText() ? std::string(*v->AsText()) : "missing";
                          req.RewritePath("/rewritten");
                        })));
  TestRequest req("GET", "/x", {{"X-A", "1"}});
  http::Request withValue = req.request().WithContext(req.request().context().With(key, http::Value::Text("v")));
  Recorder w;
  r.Serve(w, withValue);
  EXPECT_EQ(seen, "v");
  EXPECT_EQ(req.url().path, "/rewritten");
}

struct CleanCase {
  const char* method;
  const char* target;
  const char* location;  // nullptr: no redirect
  const char* body = "";
};

TEST(Router, UncleanPathsAreRedirectedWith307ToTheCleanedPathAndQuery) {
  // Deeper than any pattern can name: the dot segment lies past the segments a route looks at.
  std::string deep;
  // 36 segments are more than the 33 that the router's Segments holds, so SplitClean leaves the
  // tail to IsCleanPath. The plain deep path must still reach "/", as a catch-all needs only one
  // segment at its position.
  for (int i = 0; i < 36; ++i) deep += "/a";
  // The ".." takes the last "/a", two characters, so the cleaned path is deep without them, plus
  // "/b". Both strings must outlive cases, which keeps only their c_str pointers.
  const std::string deepDots = deep + "/../b", deepCleaned = deep.substr(0, deep.size() - 2) + "/b";
  const CleanCase cases[] = {
      {"PUT", deepDots.c_str(), deepCleaned.c_str()},
      {"GET", deep.c_str(), nullptr},
      {"GET", "/de//x?y=1", "/de/x?y=1", "<a href=\"/de/x?y=1\">Temporary Redirect</a>.\n\n"},
      {"GET", "/de/./x?y=1", "/de/x?y=1", "<a href=\"/de/x?y=1\">Temporary Redirect</a>.\n\n"},
      {"GET", "/de//x?a=1&b=2", "/de/x?a=1&b=2", "<a href=\"/de/x?a=1&amp;b=2\">Temporary Redirect</a>.\n\n"},
      {"POST", "/de//x", "/de/x"},
      {"HEAD", "/a/../b", "/b"},
      {"DELETE", "//", "/"},
      {"PUT", "/..", "/"},
      {"PUT", "/a/b/..", "/a"},
      {"PUT", "/a/b/../", "/a/"},
      {"PUT", "/a/.", "/a"},
      {"PUT", "/a/./", "/a/"},
      {"PUT", "/a//b//", "/a/b/"},
      {"PUT", "/de//x?", "/de/x"},                   // a bare "?" adds nothing
      {"PUT", "/a//b?q=\xc3\xa9", "/a/b?q=%c3%a9"},  // the query as received, non-ASCII escaped in the header
      {"PUT", "http://example.com", "/"},            // no path at all
      {"GET", "/de/%2E%2E/x", nullptr},              // escaped dots are no dot segments here
      {"GET", "/de/x/", nullptr},
      {"GET", "/", nullptr},
      {"GET", "/.x/..y/...", nullptr},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    bool called = false;
    Router r;
    ASSERT_FALSE(r.Handle("/", http::MakeHandler([&](http::ResponseWriter&, const http::Request&) { called = true; })));
    TestRequest req(c.method, c.target);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    r.Serve(w, req.request());
    if (!c.location) {
      EXPECT_TRUE(called);
      EXPECT_EQ(w.status(), 0);
      continue;
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(w.Get("Location"), c.location);
    // A std::string, so that the comparisons below look at the text and not at pointers.
    std::string method = c.method;
    EXPECT_EQ(w.Has("Content-Type"), method == "GET" || method == "HEAD");
    if (w.Has("Content-Type")) {
      EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(w.body(), c.body);
  }
}

// The loop grows the list by length: paths[from, to) holds those of length len, and each is
// extended by one of the three characters. That makes 3280 strings with the empty one, of which
// the 1093 that begin with "/" are served.
TEST(Router, RedirectsExactlyWhenCleaningChangesThePath) {
  // Every path of up to seven bytes over "/", "." and "a": the router's quick check and the
  // cleaner must agree, and a cleaned path is clean.
  Router r;
  bool called = false;
  ASSERT_FALSE(r.Handle("/", http::MakeHandler([&](http::ResponseWriter&, const http::Request&) { called = true; })));
  std::vector<std::string> paths = {""};
  for (std::size_t len = 0, from = 0; len < 7; ++len) {
    std::size_t to = paths.size();
    // Indexes are used because push_back may move the elements, and to is fixed beforehand so that
    // paths added in this pass wait for the next.
    for (std::size_t i = from; i < to; ++i)
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    from = to;
  }
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    SCOPED_TRACE(p);
    std::string cleaned;
    // The same call and flag that Serve uses to build its redirect target. This test therefore
    // checks that the two agree; the table in the test above pins down the cleaned forms
    // themselves.
    AppendCleanPath(cleaned, p, kCleanKeepTrailingSlash);
    called = false;
    TestRequest req("GET", p);
    ASSERT_TRUE(req.parsed());
    Recorder w;
    r.Serve(w, req.request());
    if (cleaned == p) {
      EXPECT_TRUE(called);
    } else {
      EXPECT_FALSE(called);
      // Redirect cleans path targets too, so equality here also shows that cleaning a second time
      // changes nothing.
      EXPECT_EQ(w.Get("Location"), cleaned);
    }
  }
}

// Serve answers "*" before it looks at any route, so even the catch-all "/" is not called.
// Connection: close is added from HTTP/1.1 on; a 1.0 request gets the bare 400.
TEST(Router, AsteriskTargetIsABadRequest) {
  struct {
    int minor;
    bool close;
  } cases[] = {{1, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    bool called = false;
    Router r;
    ASSERT_FALSE(r.Handle("/", http::MakeHandler([&](http::ResponseWriter&, const http::Request&) { called = true; })));
    TestRequest req("GET", "*", {}, c.minor);
    Recorder w;
    r.Serve(w, req.request());
    EXPECT_FALSE(called);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.Get("Connection"), c.close ? "close" : "");
  }
}

// POST has no routes of its own and there is no method-less group to fall back on. A path that
// exists under another method is answered with 404, not 405.
TEST(Router, NoMatchingRouteIsNotFound) {
  Router r;
  ASSERT_FALSE(r.Handle("GET /x", http::MakeHandler([](http::ResponseWriter&, const http::Request&) {})));
  TestRequest req("POST", "/x");
  Recorder w;
  r.Serve(w, req.request());
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "404 page not found\n");
}

// "GET" has no blank, so it is read as a path and refused for lacking the leading slash, while
// "GET " has a method but no path. The last pattern has five wildcards, one more than a request
// can carry.
TEST(Router, MalformedPatternsAreRejected) {
  for (const char* p : {"", "GET", "GET ", "x", "example.com/", "G(T /", "/a//b", "/{", "/a{b}", "/{b}c", "/{}",
                        "/{1x}", "/{x}/{x}", "/{$}/a", "/a{$}", "/{x...}", "/{a}/{b}/{c}/{d}/{e}"}) {
    Router r;
    // A new router for each pattern, so an error can only come from the pattern itself and not
    // from a conflict with an earlier one.
    EXPECT_TRUE(r.Handle(p, http::MakeHandler([](http::ResponseWriter&, const http::Request&) {}))) << p;
  }
  Router r;
  // The pattern is valid here; the null handler alone causes the error.
  EXPECT_TRUE(r.Handle("/", nullptr));
}

// A conflict means the same method and the same sequence of segment kinds and decoded literals.
// "/x" and "/x/" differ because the second adds a catch-all segment, and "/{$}" and "/" because an
// end marker is another kind than a catch-all.
TEST(Router, DuplicatesAreRejectedButDistinctShapesCoexist) {
  auto h = http::MakeHandler([](http::ResponseWriter&, const http::Request&) {});
  struct {
    const char* first;
    const char* second;
    bool conflict;
  } cases[] = {
      {"/", "/", true},
      {"GET /{uid}", "GET /{id}", true},  // names do not tell routes apart
      {"/a%20b", "/a b", true},           // nor do escapes
      {"GET  /x", "GET /x", true},
      {"/x", "/x/", false},
      {"GET /x", "/x", false},
      {"GET /x", "HEAD /x", false},
      {"/{$}", "/", false},
      {"/{a}", "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    Router r;
    ASSERT_FALSE(r.Handle(c.first, h));
    EXPECT_EQ(static_cast<bool>(r.Handle(c.second, h)), c.conflict);
  }
}

}  // namespace
}  // namespace platform::router
