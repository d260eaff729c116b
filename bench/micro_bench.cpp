// Micro-benchmarks of the request path, each with its heap allocations per operation
// ("allocs/op", counted by alloc_count.cpp). Run: build/.../bench/qm_bench
//
// The Pipeline benchmarks drive one Conn through the real pipeline (server::Server{}.RegisterRoutes())
// exactly as an event loop does: bytes in, answer out, idle buffers trimmed, and the turn's log
// lines written out in one batch. Every page writes its diagnostic line to standard output and
// every request its log line; both go to /dev/null here, as in the throughput runs, while the
// benchmark's own report goes to the real standard output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "bench/alloc_count.h"
#include "internal/components/page/resource.h"
#include "internal/components/translate/resource.h"
#include "internal/server/server.h"
#include "internal/templer/middleware.h"
#include "platform/base/arena.h"
#include "platform/fileserver/range.h"
#include "platform/http/conn.h"
#include "platform/http/counts.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/router/router.h"
#include "platform/sniff/sniff.h"
#include "web/layouts/render.h"
#include "web/pages/page.h"

namespace {

namespace http = platform::http;
namespace log = platform::log;

// What a desktop browser sends for a page (Chromium 124 on Linux), about 750 bytes.
std::string BrowserRequest(std::string_view path, std::string_view extra = "") {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\n"
       "Host: localhost:8080\r\n"
       "Connection: keep-alive\r\n"
       "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
       "sec-ch-ua-mobile: ?0\r\n"
       "sec-ch-ua-platform: \"Linux\"\r\n"
       "Upgrade-Insecure-Requests: 1\r\n"
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36\r\n"
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
       "Sec-Fetch-Site: same-origin\r\n"
       "Sec-Fetch-Mode: navigate\r\n"
       "Sec-Fetch-User: ?1\r\n"
       "Sec-Fetch-Dest: document\r\n"
       "Referer: http://localhost:8080/de/\r\n"
       "Accept-Encoding: gzip, deflate, br, zstd\r\n"
       "Accept-Language: de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

const std::string kFragmentHeaders =
    "HX-Request: true\r\nHX-Current-URL: http://localhost:8080/de/\r\nHX-Target: main\r\nHX-Boosted: true\r\n";

// One connection driven as the event loop drives it; gives the answer's size.
class Client {
 public:
  // counts: where the answers are counted, as a loop of a server with metrics on counts them.
  explicit Client(const http::Handler& h, http::LoopCounts* counts = nullptr) : conn_(h, limits_, nullptr, counts) {}

  std::size_t Exchange(std::string_view request) {
    std::span<char> space = conn_.ReadSpace();
    std::memcpy(space.data(), request.data(), request.size());
    conn_.Received(request.size());
    std::size_t total = 0;
    while (conn_.HasOutput()) {
      iovec iov[64];
      std::size_t n = conn_.Output(iov, 64);
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) bytes += iov[i].iov_len;
      conn_.Consumed(bytes);
      total += bytes;
    }
    conn_.Trim();
    // One request per turn of the loop: the fewest requests a turn's batch of lines can hold, so
    // the delivery of each batch counts whole against this one request.
    log::FlushLoop();
    return total;
  }

 private:
  static inline const http::Limits limits_{};
  http::Conn conn_;
};

// Starts counting after the benchmark's own set-up and warm-up.
class AllocScope {
 public:
  explicit AllocScope(benchmark::State& s) : state_(s), start_(bench::Allocations()) {}
  ~AllocScope() {
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(bench::Allocations() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

// ---- parsing ---------------------------------------------------------------------------------

struct NoOp final : http::Handler {
  void Serve(http::ResponseWriter&, const http::Request&) const override {}
};

void BM_ParseBrowserRequest(benchmark::State& state) {
  NoOp h;
  Client c(h);
  const std::string req = BrowserRequest("/de/asdf");
  c.Exchange(req);
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(c.Exchange(req));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_ParseBrowserRequest);

// ---- routing ---------------------------------------------------------------------------------

// The site's two routers with do-nothing handlers: the root one with the seven exact file routes
// and the site mounted at "/", and the site one with home, content page and file fallback.
struct Routers {
  Routers() {
    auto noop = std::make_shared<NoOp>();
    for (const char* p : {"/css/input.css", "/css/output.css", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2",
                          "/fonts/Outfit-LatinExt-Variable.woff2", "/js/htmx.min.js", "/robots.txt"})
      (void)root.Handle(p, noop);
    (void)root.Handle("/", noop);
    (void)site.Handle("GET /{$}", noop);
    (void)site.Handle("GET /{uid}", noop);
    (void)site.Handle("/", noop);
  }
  platform::router::Router root, site;
};

struct NullWriter final : http::ResponseWriter {
  explicit NullWriter(platform::Arena& a) : header(a.resource()) {}
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override { status = s; }
  platform::Error Write(std::string_view b) override {
    bytes += b.size();
    return {};
  }
  bool Flush() override { return true; }
  http::Header header;
  int status = 0;
  std::size_t bytes = 0;
};

void Dispatch(benchmark::State& state, const http::Handler& router, std::string_view target) {
  platform::Arena arena;
  auto once = [&] {
    http::Header h(arena.resource());
    http::URL* url = arena.New<http::URL>(arena.resource());
    http::ParseTarget(target, *url);
    http::Request r(http::Context(arena), h, *url);
    r.method = "GET";
    r.target = target;
    NullWriter w(arena);
    router.Serve(w, r);
    arena.Reset();
  };
  once();
  AllocScope allocs(state);
  for (auto _ : state) once();
}

void BM_RouteRootPage(benchmark::State& state) {
  Routers r;
  Dispatch(state, r.root, "/de/asdf");
}
BENCHMARK(BM_RouteRootPage);

void BM_RouteRootFile(benchmark::State& state) {
  Routers r;
  Dispatch(state, r.root, "/fonts/Outfit-Latin-Variable.woff2");
}
BENCHMARK(BM_RouteRootFile);

void BM_RouteSitePage(benchmark::State& state) {
  Routers r;
  Dispatch(state, r.site, "/asdf");
}
BENCHMARK(BM_RouteSitePage);

// ---- rendering -------------------------------------------------------------------------------

// Renders the content page asdf as the page handler does, into a writer that only counts.
std::size_t RenderPage(platform::Arena& arena, const translate::Service& service, bool fragment,
                       std::string* capture = nullptr) {
  http::Header h(arena.resource());
  if (fragment) h.Add("HX-Request", "true");
  http::URL url(arena.resource());
  url.path = "/asdf";
  url.escapedPath = "/asdf";
  http::Context ctx = http::Context(arena)
                          .With(templer::pathKey, http::Value::Text("/de/asdf"))
                          .With(translate::translationServiceKey, http::Value::Ref(translate::serviceKind, &service))
                          .With(translate::languageKey, http::Value::Text("de"));
  http::Request r(ctx, h, url);
  r.method = "GET";
  r.target = "/de/asdf";
  pages::ContentPage component(page::Page{"", "asdf", ""});
  struct Capture final : http::ResponseWriter {
    explicit Capture(platform::Arena& a, std::string* s) : header(a.resource()), out(s) {}
    http::Header& Headers() override { return header; }
    void WriteHeader(int) override {}
    platform::Error Write(std::string_view b) override {
      bytes += b.size();
      if (out) out->append(b);
      return {};
    }
    bool Flush() override { return true; }
    http::Header header;
    std::string* out;
    std::size_t bytes = 0;
  } w(arena, capture);
  layouts::Render(r.context(), w, r, component);
  arena.Reset();
  return w.bytes;
}

void BM_RenderFullPage(benchmark::State& state) {
  platform::Arena arena;
  auto service = translate::New();
  RenderPage(arena, *service, false);
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(RenderPage(arena, *service, false));
}
BENCHMARK(BM_RenderFullPage);

void BM_RenderFragment(benchmark::State& state) {
  platform::Arena arena;
  auto service = translate::New();
  RenderPage(arena, *service, true);
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(RenderPage(arena, *service, true));
}
BENCHMARK(BM_RenderFragment);

// ---- log line, sniffer, ranges ---------------------------------------------------------------

void BM_FormatRequestLogLine(benchmark::State& state) {
  std::string line;
  line.reserve(512);
  AllocScope allocs(state);
  for (auto _ : state) {
    line.clear();
    log::AppendTime(line, std::chrono::system_clock::now());
    line += ' ';
    log::AppendRecord(line, log::Level::Info, "request",
                      {log::String("method", "GET"), log::String("path", "/asdf"),
                       log::Duration("duration", std::chrono::nanoseconds(412305))});
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatRequestLogLine);

void BM_SniffPage(benchmark::State& state) {
  platform::Arena arena;
  auto service = translate::New();
  std::string page;
  RenderPage(arena, *service, false, &page);
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(platform::sniff::DetectContentType(page));
}
BENCHMARK(BM_SniffPage);

void BM_ParseRange(benchmark::State& state, std::string_view header) {
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(platform::fileserver::ParseRange(header, 51'000));
}
BENCHMARK_CAPTURE(BM_ParseRange, none, "");
BENCHMARK_CAPTURE(BM_ParseRange, one, "bytes=0-1023");
BENCHMARK_CAPTURE(BM_ParseRange, three, "bytes=0-4, 10-14, -500");

// ---- the whole pipeline ------------------------------------------------------------------------

const http::Handler& Pipeline() {
  static const http::HandlerPtr h = server::Server{}.RegisterRoutes();
  return *h;
}

void BM_Pipeline(benchmark::State& state, std::string request) {
  Client c(Pipeline());
  std::size_t bytes = c.Exchange(request);
  c.Exchange(request);
  AllocScope allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(c.Exchange(request));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Pipeline, page, BrowserRequest("/de/asdf"));
BENCHMARK_CAPTURE(BM_Pipeline, fragment, BrowserRequest("/de/asdf", kFragmentHeaders));
BENCHMARK_CAPTURE(BM_Pipeline, home, BrowserRequest("/de/"));
BENCHMARK_CAPTURE(BM_Pipeline, redirect, BrowserRequest("/"));
BENCHMARK_CAPTURE(BM_Pipeline, css, BrowserRequest("/css/output.css"));
BENCHMARK_CAPTURE(BM_Pipeline, js, BrowserRequest("/js/htmx.min.js"));
BENCHMARK_CAPTURE(BM_Pipeline, woff2, BrowserRequest("/fonts/Outfit-Latin-Variable.woff2"));
BENCHMARK_CAPTURE(BM_Pipeline, not_found, BrowserRequest("/de/a/b"));

// What wrk sends: the request line and Host.
std::string WrkRequest(std::string_view path, std::string_view extra = "") {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

// Requests for --exchange: the Pipeline cases by name; "wrk-" before a name sends what wrk sends.
std::string PipelineRequest(std::string_view name) {
  if (name.starts_with("wrk-")) {
    name.remove_prefix(4);
    if (name == "page") return WrkRequest("/de/asdf");
    if (name == "fragment") return WrkRequest("/de/asdf", "HX-Request: true\r\n");
    if (name == "home") return WrkRequest("/de/");
    if (name == "redirect") return WrkRequest("/");
    if (name == "css") return WrkRequest("/css/output.css");
    if (name == "js") return WrkRequest("/js/htmx.min.js");
    if (name == "woff2") return WrkRequest("/fonts/Outfit-Latin-Variable.woff2");
    if (name == "article") return WrkRequest("/de/article");
    return {};
  }
  if (name == "page") return BrowserRequest("/de/asdf");
  if (name == "fragment") return BrowserRequest("/de/asdf", kFragmentHeaders);
  if (name == "home") return BrowserRequest("/de/");
  if (name == "redirect") return BrowserRequest("/");
  if (name == "css") return BrowserRequest("/css/output.css");
  if (name == "js") return BrowserRequest("/js/htmx.min.js");
  if (name == "woff2") return BrowserRequest("/fonts/Outfit-Latin-Variable.woff2");
  // The page of bench/content, about 5 KB of body: only a build with QM_CONTENT_DIR=bench/content
  // has it (bench/instructions.sh article).
  if (name == "article") return BrowserRequest("/de/article");
  return {};
}

// count requests through the pipeline, after two to warm up; kept out of line so that a profiler
// can be told to count only this (valgrind --tool=callgrind --toggle-collect=RunExchanges).
[[gnu::noinline]] std::size_t RunExchanges(Client& c, const std::string& request, long count) {
  std::size_t bytes = 0;
  for (long i = 0; i < count; ++i) bytes += c.Exchange(request);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Pages write to standard output: send that to /dev/null and the report to the real one.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int report = ::dup(STDOUT_FILENO);
  ::dup2(devNull, STDOUT_FILENO);
  __gnu_cxx::stdio_filebuf<char> reportBuf(report, std::ios::out);
  std::streambuf* console = std::cout.rdbuf(&reportBuf);

  log::SetOutputFd(devNull);
  log::SetLevel(log::Level::Debug);  // as the server runs
  log::BeginLoopBuffering();         // as an event loop's thread does

  // qm_bench --exchange=NAME [--count=N] [--metrics]: N warm requests of a Pipeline case, no
  // timing, counted as with QM_METRICS set when --metrics is given; for profilers, which then
  // see nothing but the request path.
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--exchange=")) {
    std::string request = PipelineRequest(std::string_view(argv[1]).substr(11));
    long count = 100000;
    bool metrics = false;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with("--count=")) count = std::atol(argv[i] + 8);
      else if (arg == "--metrics") metrics = true;
      else return 2;
    }
    if (request.empty()) return 2;
    http::ServerCounts counts;
    Client c(Pipeline(), metrics ? &counts.AddLoop() : nullptr);
    c.Exchange(request);
    c.Exchange(request);
    std::uint64_t before = bench::Allocations();
    std::size_t bytes = RunExchanges(c, request, count);
    std::cout << count << " requests, " << bytes / static_cast<std::size_t>(count) << " bytes per answer, "
              << static_cast<double>(bench::Allocations() - before) / static_cast<double>(count)
              << " allocations per request\n";
    std::cout.flush();
    std::cout.rdbuf(console);
    return 0;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout.flush();
  std::cout.rdbuf(console);  // reportBuf ends with main; cout is flushed again at exit
  return 0;
}
