// Many clients at once against the real binary: full pages, fragments, redirects and static
// files, over kept-alive and new connections, pipelined and not. Every answer is checked, and so
// are the server's outputs afterwards: one whole log line per request, one diagnostic line per
// page, and no sanitizer report. scripts/test-sanitizers.sh runs this against a ThreadSanitizer
// build of the server (TSAN_OPTIONS=halt_on_error=1, so a race ends the server at once).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"

namespace {

constexpr int kClients = 64;
constexpr int kRoundsPerClient = 12;

// One request and what its answer must show.
struct Exchange {
  std::string request;
  bool head = false;
  bool page = false;  // renders a page, so writes a diagnostic line
  int status = 200;
  std::string location;               // expected Location, when not empty
  std::string bodyHas;                // a part the body must hold
  std::string bodyLacks;              // a part it must not
  const std::string* body = nullptr;  // the exact body
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// The kinds of request, varied per client and round so the paths differ.
std::vector<Exchange> Mix(int client, int round, const std::string& css) {
  const std::string id = std::to_string(client) + "-" + std::to_string(round);
  std::vector<Exchange> out;
  out.push_back({Get("/de/p" + id), false, true, 200, "", "<h2>p" + id + "</h2>", "", nullptr});
  out.back().bodyHas = "<!doctype html>";
  out.push_back(
      {Get("/en/f" + id, "HX-Request: true\r\n"), false, true, 200, "", "<h2>f" + id + "</h2>", "<!doctype", nullptr});
  out.push_back({Get("/en/", "HX-Request: true\r\n"), false, true, 200, "", "<div", "<!doctype", nullptr});
  out.push_back(
      {Get("/r" + id + "?q=1", "Accept-Language: en\r\n"), false, false, 302, "/en/r" + id + "?q=1", "", "", nullptr});
  out.push_back({Get("/de//c" + id), false, false, 307, "/de/c" + id, "", "", nullptr});
  out.push_back({Get("/css/output.css"), false, false, 200, "", "", "", &css});
  out.push_back({Get("/de/css/output.css"), false, false, 200, "", "", "", &css});
  out.push_back({"HEAD /de/h" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n", true, true, 200, "", "", "", nullptr});
  return out;
}

// Reads from fd until count answers are complete (or the peer closes or goes quiet).
std::vector<e2e::Response> ReadAnswers(int fd, std::size_t count, const std::vector<bool>& noBody) {
  std::string raw;
  char buf[65536];
  for (;;) {
    auto parsed = e2e::ParseResponses(raw, noBody);
    if (parsed.size() >= count) return parsed;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return parsed;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return parsed;
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Check(const Exchange& x, const e2e::Response& r) {
  if (r.status != x.status) return "status " + std::to_string(r.status) + " for " + x.request;
  if (!x.location.empty() && r.Header("Location").value_or("") != x.location)
    return "location " + r.Header("Location").value_or("(none)") + " for " + x.request;
  if (x.head && !r.body.empty()) return "body for HEAD " + x.request;
  if (!x.bodyHas.empty() && r.body.find(x.bodyHas) == std::string::npos) return "body lacks " + x.bodyHas;
  if (!x.bodyLacks.empty() && r.body.find(x.bodyLacks) != std::string::npos) return "body holds " + x.bodyLacks;
  if (x.body && r.body != *x.body) return "wrong static body for " + x.request;
  return "";
}

// What the clients sent and what went wrong.
struct Tallies {
  std::atomic<int> requests{0}, pages{0}, failures{0};
  std::mutex mu;
  std::vector<std::string> problems;
  void Fail(std::string what) {
    ++failures;
    std::lock_guard lock(mu);
    if (problems.size() < 10) problems.push_back(std::move(what));
  }
};

// kClients clients at once, each sending its rounds of the mix to port and checking every answer.
void RunClients(int port, const std::string& css, Tallies& t) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto fail = [&](std::string what) { t.Fail(std::move(what)); };
      int kept = -1;  // a kept-alive connection, reused across rounds
      for (int round = 0; round < kRoundsPerClient; ++round) {
        std::vector<Exchange> mix = Mix(c, round, css);
        // Three ways to send them: all pipelined on the kept connection, one by one on it, or
        // each on a new connection that closes after its answer.
        const int way = (c + round) % 3;
        if (kept < 0) kept = e2e::Connect(port);
        if (kept < 0) return fail("connect failed");
        auto count = [&](const Exchange& x) {
          ++t.requests;
          if (x.page) ++t.pages;
        };
        if (way == 0) {
          std::string all;
          std::vector<bool> noBody;
          for (const Exchange& x : mix) {
            all += x.request;
            noBody.push_back(x.head);
            count(x);
          }
          if (!e2e::SendAll(kept, all)) return fail("send failed");
          auto rs = ReadAnswers(kept, mix.size(), noBody);
          if (rs.size() != mix.size()) return fail("pipelined: " + std::to_string(rs.size()) + " answers");
          for (std::size_t i = 0; i < mix.size(); ++i)
            if (std::string why = Check(mix[i], rs[i]); !why.empty()) fail(why);
        } else {
          for (const Exchange& x : mix) {
            count(x);
            int fd = kept;
            std::string req = x.request;
            if (way == 2) {
              fd = e2e::Connect(port);
              if (fd < 0) return fail("connect failed");
              req.insert(req.size() - 2, "Connection: close\r\n");
            }
            if (!e2e::SendAll(fd, req)) return fail("send failed");
            auto rs = ReadAnswers(fd, 1, {x.head});
            if (way == 2) ::close(fd);
            if (rs.size() != 1) return fail("no answer to " + x.request);
            if (std::string why = Check(x, rs[0]); !why.empty()) fail(why);
          }
        }
      }
      if (kept >= 0) ::close(kept);
    });
  }
  for (auto& c : clients) c.join();
}

// The sanitizer's reports among the server's lines, the first of them.
std::string SanitizerReport(const e2e::Spawned& server) {
  for (const std::string& line : server.StderrLines())
    if (line.find("ThreadSanitizer") != std::string::npos || line.find("AddressSanitizer") != std::string::npos ||
        line.find("runtime error") != std::string::npos)
      return line;
  return "";
}

TEST(Concurrency, ManyClientsMixingPagesFragmentsRedirectsAndFiles) {
  e2e::RaiseOpenFileLimit(4096);
  e2e::Spawned server({QM_BINARY, {"TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1"}});
  const std::string css = e2e::ReadFile(std::string(QM_SOURCE_DIR) + "/web/static/css/output.css");
  ASSERT_FALSE(css.empty());

  Tallies t;
  RunClients(server.port(), css, t);

  for (const std::string& p : t.problems) ADD_FAILURE() << p;
  EXPECT_EQ(t.failures.load(), 0);
  EXPECT_TRUE(server.Alive()) << "server exited with " << server.exitStatus();

  // Lines of concurrent requests never mix: every line is whole, and there is one per request.
  server.WaitRecords("INFO request ", static_cast<std::size_t>(t.requests.load()));
  server.WaitStdoutLines(static_cast<std::size_t>(t.pages.load()));
  const std::regex record(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|DEBUG|ERROR) .*$)");
  int requestLines = 0;
  const std::string sanitizer = SanitizerReport(server);
  for (const std::string& line : server.StderrLines()) {
    if (sanitizer.empty()) {
      EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
    if (line.find(" INFO request method=") != std::string::npos) ++requestLines;
  }
  EXPECT_EQ(sanitizer, "") << server.Stderr().substr(0, 20000);
  EXPECT_EQ(requestLines, t.requests.load());
  std::vector<std::string> diag = e2e::Lines(server.Stdout());
  EXPECT_EQ(static_cast<int>(diag.size()), t.pages.load());
  for (const std::string& l : diag) EXPECT_THAT(l, testing::AnyOf("layout:  true", "layout:  false"));
}

// The same clients against a server with metrics on, scraped all the while: the loops count as
// they serve, the scrapes add up as they go (under ThreadSanitizer: without a race), and once
// the clients are done the counts are theirs exactly.
TEST(Concurrency, CountsWhileScrapedAreTheRequestsExactly) {
  e2e::RaiseOpenFileLimit(4096);
  const int metricsPort = e2e::FreePort();
  e2e::Spawned server(
      {QM_BINARY,
       {"TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1", "QM_METRICS=" + std::to_string(metricsPort)}});
  const std::string css = e2e::ReadFile(std::string(QM_SOURCE_DIR) + "/web/static/css/output.css");
  auto answered = [&] {
    const std::string text = e2e::Exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    double sum = 0;
    for (const std::string& line : e2e::Lines(text))
      if (line.rfind("quillmoor_requests_total{", 0) == 0) sum += std::stod(line.substr(line.rfind(' ') + 1));
    return sum;
  };
  std::atomic<bool> done{false};
  int scrapes = 0;
  std::thread scraper([&] {
    for (double last = 0; !done.load(); ++scrapes) {
      const double now = answered();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  Tallies t;
  RunClients(server.port(), css, t);
  done.store(true);
  scraper.join();
  for (const std::string& p : t.problems) ADD_FAILURE() << p;
  EXPECT_GT(scrapes, 1);
  EXPECT_EQ(answered(), t.requests.load());
  EXPECT_EQ(SanitizerReport(server), "") << server.Stderr().substr(0, 20000);
}

}  // namespace
