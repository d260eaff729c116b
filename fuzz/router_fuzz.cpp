// Path cleaning and router dispatch.
//
// Input: one byte choosing the method, then the request target. The target goes through the
// server's own target parsing; what parses is dispatched on a router shaped like the site's
// (exact file routes, a catch-all, GET "/{$}" and "/{uid}", deeper wildcards).
//
// Checked: cleaning gives a rooted path without empty or dot segments and is idempotent, and the
// quick clean-path check agrees with it; every request is answered; a redirect goes to a cleaned
// path that never names another host.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/http/request.h"
#include "platform/router/router.h"
#include "tests/support/httptest.h"

namespace {

namespace http = platform::http;
using platform::router::Router;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s: [%.*s] [%.*s]\n", what, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

std::string CleanPath(std::string_view p) {
  std::string out;
  platform::AppendCleanPath(out, p, platform::kCleanKeepTrailingSlash);
  return out;
}

void CheckClean(std::string_view in, std::string_view out) {
  if (out.empty() || out.front() != '/') Fail("cleaned path not rooted", in, out);
  if (out.find("//") != std::string_view::npos) Fail("cleaned path holds an empty segment", in, out);
  std::size_t start = 1;
  while (start <= out.size()) {
    std::size_t end = out.find('/', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view seg = out.substr(start, end - start);
    if (seg == "." || seg == "..") Fail("cleaned path holds a dot segment", in, out);
    start = end + 1;
  }
  bool slashIn = !in.empty() && in.back() == '/';
  bool slashOut = out.back() == '/';
  if (out != "/" && slashIn != slashOut) Fail("trailing slash not kept", in, out);
  if (CleanPath(out) != out) Fail("cleaning is not idempotent", in, out);
  if (platform::IsCleanPath(in) != (in == out)) Fail("the quick check disagrees with cleaning", in, out);
}

struct Hits {
  int count = 0;
};

http::HandlerPtr Counting(Hits& hits, bool needsValue) {
  return http::MakeHandler([&hits, needsValue](http::ResponseWriter& w, const http::Request& r) {
    ++hits.count;
    if (needsValue && r.PathValue("uid").empty() && r.PathValue("x").empty())
      Fail("wildcard without value", r.url().path);
    w.WriteHeader(200);
  });
}

struct Routers {
  Hits hits;
  Router root;
  std::shared_ptr<Router> site = std::make_shared<Router>();

  Routers() {
    for (const char* file : {"/css/input.css", "/css/output.css", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2",
                             "/js/htmx.min.js", "/robots.txt"})
      (void)root.Handle(file, Counting(hits, false));
    (void)site->Handle("GET /{$}", Counting(hits, false));
    (void)site->Handle("GET /{uid}", Counting(hits, true));
    (void)site->Handle("POST /a/{x}/b/{uid}", Counting(hits, true));
    (void)site->Handle("/a/{x}/", Counting(hits, true));
    (void)site->Handle("/a/b/{$}", Counting(hits, false));
    (void)site->Handle("/", Counting(hits, false));
    (void)root.Handle("/", site);
  }
};

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Routers routers;
  std::string method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
  std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckClean(target, CleanPath(target));

  platform::httptest::TestRequest req(method, target);
  if (!req.parsed()) return 0;
  CheckClean(req.url().escapedPath, CleanPath(req.url().escapedPath));

  platform::httptest::Recorder w;
  int before = routers.hits.count;
  routers.root.Serve(w, req.request());
  if (w.status() == 0 && routers.hits.count == before) Fail("request not answered", target);
  if (w.status() == 307) {
    std::string_view loc = w.Get("Location");
    if (loc.size() >= 2 && loc[0] == '/' && (loc[1] == '/' || loc[1] == '\\'))
      Fail("redirect names a host", target, loc);
    std::string_view path = loc.substr(0, loc.find('?'));
    if (path.empty() || CleanPath(path) != path) Fail("redirect to an unclean path", target, loc);
    for (unsigned char c : loc)
      if (c < 0x20 || c >= 0x7f) Fail("raw control or high byte in Location", target, loc);
  }
  return 0;
}
