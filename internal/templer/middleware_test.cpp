/*
 * Checks both halves of the request-path wrapper: Middleware, which records the path in the
 * context, and Path, which reads it back. The first test runs them together around a handler that
 * rewrites the URL; the others build contexts by hand to try odd paths and missing or unsuitable
 * values. Captured log lines tell a valid empty path from a failed lookup, since both give empty
 * text.
 */
#include "internal/templer/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/httptest.h"

namespace templer {
namespace {

namespace http = platform::http;
using platform::httptest::Recorder;
using platform::httptest::TestRequest;

// Collects log lines for as long as it lives. The sink holds its address, so it must stay where it
// was built.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetOutputForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { platform::log::SetOutputForTesting({}); }
  std::vector<std::string> lines;
};

TEST(Middleware, RecordsThePathAsReceivedForTheLayersInside) {
  // This start value would survive if the inner handler were not called.
  std::string seen = "unset";
  auto h = Middleware(http::MakeHandler([&](http::ResponseWriter&, const http::Request& r) {
    // The language prefix is later cut from the shared URL record in place.
    r.RewritePath("/asdf");
    seen = std::string(Path(r.context()));
  }));
  TestRequest req("GET", "/de/asdf?x=1");
  Recorder w;
  h->Serve(w, req.request());
  EXPECT_EQ(seen, "de/asdf");
  // The path is added to a derived context passed inward; the caller's own request stays as it
  // was.
  EXPECT_EQ(req.request().context().Lookup(pathKey), nullptr);
  // Neither the wrapper nor the inner handler wrote a status.
  EXPECT_EQ(w.status(), 0);
}

TEST(Path, GivesTheRecordedPathWithoutOneLeadingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/de/asdf", "de/asdf"}, {"/", ""}, {"", ""}, {"//x", "/x"}, {"de", "de"}, {"/a b/", "a b/"},
  };
  LogCapture log;
  for (const auto& [recorded, want] : cases) {
    platform::Arena arena;
    http::Context ctx = http::Context(arena).With(pathKey, http::Value::Text(recorded));
    EXPECT_EQ(Path(ctx), want) << recorded;
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST(Path, MissingOrNonTextValueIsEmptyAndLogged) {
  static constexpr http::Kind otherKind{"other.key"};
  // Only its address is used, as a value that is not text.
  static int object;
  platform::Arena arena;
  const http::Context root(arena);
  const http::Context cases[] = {
      root,
      root.With(pathKey, http::Value::Ref(otherKind, &object)),
      // Same number, other kind: not this package's key.
      root.With(http::Key::Int(otherKind, 0), http::Value::Text("/de/x")),
  };
  for (const http::Context& ctx : cases) {
    SCOPED_TRACE(ctx.Describe());
    // A new capture in each round, so the count of 1 belongs to this one call.
    LogCapture log;
    EXPECT_EQ(Path(ctx), "");
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string suffix = " ERROR could not extract request path from context\n";
    ASSERT_GE(log.lines[0].size(), suffix.size());
    // Comparing only the end of the line leaves out the changing time stamp.
    EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - suffix.size()), suffix);
  }
}

}  // namespace
}  // namespace templer
