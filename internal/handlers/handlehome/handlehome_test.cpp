/*
 * Drives the home and content page handlers through a real router and checks status, body,
 * flushes, log lines and heap allocations. The replaced global operator new counts allocations for
 * the whole program, and serve reads that counter just before and after the handler runs. The
 * fixture holds the request arena, the translation service and the captured log lines, while the
 * tests build their own routers with New, over a failing source or over page::Service.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/page/resource.h"
#include "internal/components/translate/resource.h"
#include "internal/handlers/handlehome/resource.h"
#include "internal/templer/middleware.h"
#include "platform/base/arena.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/router/router.h"
#include "tests/support/httptest.h"

// Counts heap allocations, for the test of a warm request's allocations.
namespace {
// Atomic because any thread of the program may allocate. It only grows, so a single request is
// measured as a difference of two readings.
std::atomic<long> heapAllocations{0};
}
// A size of 0 is raised to 1, since malloc(0) may return null and that would be taken for
// exhausted memory.
void* operator new(std::size_t n) {
  ++heapAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC 12 would then see free() meet a pointer from operator new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace handlehome {
namespace {

namespace http = platform::http;
using platform::Error;

// What a handler sent, read off the shared recorder once it returned.
struct Answer {
  int status = 0;
  std::string body;
  int flushes = 0;
};

// Hands back a page together with the error, so a handler that overlooked the error would render a
// tile and fail the empty-body check.
class FailingSource : public pageService {
 public:
  std::pair<std::vector<page::Page>, Error> GetPages() const override {
    ++calls;
    return {{page::Page{"x", "y", ""}}, Error::New("source down")};
  }
  // Mutable because GetPages is const and the handler holds its source as a pointer to const.
  mutable int calls = 0;
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    platform::log::SetOutputForTesting([this](std::string_view l) { logLines.emplace_back(l); });
  }
  // The sink captures this, so it is removed here, before logLines is destroyed.
  ~HandlerTest() override { platform::log::SetOutputForTesting({}); }

  // Serves method path (as the site router sees it, below /de) with h through the router.
  Answer serve(const http::Handler& h, std::string_view method, std::string_view path, std::string_view hx = "") {
    http::Header header(arena.resource());
    if (!hx.empty()) header.Add("HX-Request", hx);
    http::URL url(arena.resource());
    url.path = path;
    url.escapedPath = path;
    // Stands in for the middleware: the context carries the path with its /de prefix, while the
    // URL has it without. The joined path is copied into the arena because the temporary string
    // ends with this statement.
    http::Context ctx =
        http::Context(arena)
            .With(templer::pathKey, http::Value::Text(arena.Copy("/de" + std::string(path))))
            .With(translate::translationServiceKey, http::Value::Ref(translate::serviceKind, service.get()))
            .With(translate::languageKey, http::Value::Text("de"));
    http::Request r(ctx, header, url);
    r.method = method;
    r.target = path;
    platform::httptest::Recorder w;
    // Room is reserved before the counter is read, so that it is not charged to the handler.
    w.Reserve(8192, 4);
    long before = heapAllocations;
    h.Serve(w, r);
    // Read before the Answer is built, whose copy of the body may allocate too.
    lastAllocations = heapAllocations - before;
    return {w.status(), w.body(), w.flushes()};
  }

  platform::Arena arena;
  std::shared_ptr<const translate::Service> service = translate::New();
  std::vector<std::string> logLines;
  long lastAllocations = 0;  // heap allocations while the last request was served
};

TEST_F(HandlerTest, SourceFailureAnswers500WithAnEmptyBody) {
  // Once as a full page and once as an htmx request. Router and source are new in each round, so
  // calls must be exactly 1.
  for (std::string_view hx : {"", "true"}) {
    platform::router::Router router;
    auto source = std::make_shared<FailingSource>();
    auto [h, err] = New(router, source);
    ASSERT_FALSE(err);
    Answer w = serve(router, "GET", "/", hx);
    EXPECT_EQ(source->calls, 1);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.flushes, 0);
    EXPECT_TRUE(logLines.empty()) << logLines.front();
  }
}

TEST_F(HandlerTest, RoutesLeadToHomeAndContentPage) {
  platform::router::Router router;
  auto [h, err] = New(router, page::Service{});
  ASSERT_FALSE(err);
  struct Case {
    // want is a part of the body, not all of it. The HEAD row is served by the GET route and still
    // writes its body, "/<b>" shows the path value escaped, and the last row, without hx, finds
    // the content inside main.
    std::string_view method, path, hx, want;
  } cases[] = {
      {"GET", "/", "true",
       R"(<a class="flex items-center justify-center h-full text-white" href="/asdf"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">asdfAasdf!</h2></a>)"},
      {"GET", "/asdf", "true", "<h2>asdf</h2>"},
      {"HEAD", "/anything-at-all", "true", "<h2>anything-at-all</h2>"},
      {"GET", "/<b>", "true", "<h2>&lt;b&gt;</h2>"},
      {"GET", "/asdf", "", "<main><h2>asdf</h2></main>"},
  };
  for (const auto& c : cases) {
    Answer w = serve(router, c.method, c.path, c.hx);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_NE(w.body.find(c.want), std::string::npos) << c.path << ": " << w.body;
    EXPECT_EQ(w.flushes, 1);
  }
}

TEST_F(HandlerTest, WarmFullPagesAllocateNoMoreThanThePageList) {
  platform::router::Router router;
  auto [h, err] = New(router, page::Service{});
  ASSERT_FALSE(err);
  int devNull = ::open("/dev/null", O_WRONLY);
  // The fixture's sink stores each line as a string, which could allocate during the measurement,
  // so it is taken out and the log goes to /dev/null.
  platform::log::SetOutputForTesting({});
  platform::log::SetOutputFd(devNull);
  struct Case {
    std::string_view path;
    long most;  // the home page's list of pages is its one allocation
  } cases[] = {{"/", 1}, {"/asdf", 0}};
  for (const auto& c : cases) {
    // The first round may allocate for whatever is set up on first use; only the second is held to
    // the limit.
    for (int warm = 0; warm < 2; ++warm) {
      arena.Reset();
      Answer w = serve(router, "GET", c.path);
      ASSERT_EQ(w.status, 200);
      if (warm == 1) {
        EXPECT_LE(lastAllocations, c.most) << c.path;
      }
    }
  }
  // The log returns to standard error before its descriptor is closed.
  platform::log::SetOutputFd(2);
  ::close(devNull);
}

}  // namespace
}  // namespace handlehome
