/*
 * Checks static file registration from both sides: the first test captures the log while the
 * routes are registered, then sends requests through the router and compares each answer with the
 * embedded file itself. The second occupies one path beforehand and expects registration to end
 * the process. The route table ties log order, paths and content types together, so a change to
 * the embedded files must be matched there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/server.h"
#include "platform/base/arena.h"
#include "platform/embed/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/log/log.h"
#include "platform/router/router.h"
#include "tests/support/httptest.h"
#include "web/resource.h"

namespace server {
namespace {

struct Route {
  const char* path;
  const char* type;
};

// In walk order, which is the order of registration and of the log lines.
constexpr Route kRoutes[] = {
    {"/css/input.css", "text/css; charset=utf-8"},
    {"/css/output.css", "text/css; charset=utf-8"},
    {"/favicon.png", "image/png"},
    {"/fonts/Outfit-Latin-Variable.woff2", "font/woff2"},
    {"/fonts/Outfit-LatinExt-Variable.woff2", "font/woff2"},
    {"/js/htmx.min.js", "text/javascript; charset=utf-8"},
    {"/robots.txt", "text/plain; charset=utf-8"},
};

TEST(RegisterStatic, LogsAndServesEveryFileAtItsExactPath) {
  std::vector<std::string> lines;
  platform::log::SetOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
  platform::router::Router root;
  registerStatic(root);
  platform::log::SetOutputForTesting({});

  // Fatal on mismatch, because the loop below indexes kRoutes by the number of captured lines.
  ASSERT_EQ(lines.size(), std::size(kRoutes));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // After "YYYY/MM/DD hh:mm:ss ".
    ASSERT_GT(lines[i].size(), 20u);
    EXPECT_EQ(lines[i].substr(20), std::string("INFO registering file path=") + kRoutes[i].path + "\n");
  }

  const platform::embed::FS view = web::GetStaticFS();
  for (const Route& route : kRoutes) {
    // Routes are registered without a method, so POST must get the same full answer as GET.
    for (const char* method : {"GET", "POST"}) {
      // Declared first so that it outlives the header, URL and context that draw memory from it.
      platform::Arena arena;
      platform::http::Header h(arena.resource());
      platform::http::URL url(arena.resource());
      ASSERT_TRUE(platform::http::ParseTarget(route.path, url));
      platform::http::Request r(platform::http::Context(arena), h, url);
      r.method = method;
      r.target = route.path;
      platform::httptest::Recorder w;
      root.Serve(w, r);

      platform::embed::File f;
      // Embedded names have no leading slash: "/css/input.css" is opened as "css/input.css". An
      // empty Error means success, hence ASSERT_FALSE.
      ASSERT_FALSE(view.Open(std::string_view(route.path).substr(1), f));
      EXPECT_EQ(w.status(), 200) << method << " " << route.path;
      EXPECT_EQ(w.Get("Content-Type"), route.type) << route.path;
      EXPECT_EQ(w.Get("Content-Length"), std::to_string(f.Contents().size())) << route.path;
      EXPECT_TRUE(w.body() == f.Contents()) << route.path;
    }
  }
}

// A file the router cannot take at its path would be left unserved without a word: start-up stops
// instead, and says why.
TEST(RegisterStaticDeathTest, AFileTheRouterRefusesStopsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::router::Router root;
  // Taking the path first makes the later registration of the embedded robots.txt fail, and that
  // error ends the walk.
  ASSERT_FALSE(root.Handle("/robots.txt", platform::http::MakeHandler([](auto&, const auto&) {})));
  EXPECT_EXIT(registerStatic(root), testing::ExitedWithCode(2),
              "could not register static files.*\n.*pattern \"/robots.txt\" conflicts with pattern \"/robots.txt\"");
}

}  // namespace
}  // namespace server
