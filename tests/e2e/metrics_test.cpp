// The metrics listener of QM_METRICS against the real server: each family against the requests
// that make it move, the listener's own answers, and the setting off, refused or unusable.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/server_process.h"

namespace {

using Samples = std::map<std::string, double>;

// The series of an exposition, by name and labels as written.
Samples Parse(const std::string& text) {
  Samples s;
  for (const std::string& line : e2e::Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.rfind(' ');
    s[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return s;
}

e2e::Response Get(int port, const std::string& request) {
  auto rs = e2e::ParseResponses(e2e::Exchange(port, request));
  return rs.empty() ? e2e::Response{} : rs.front();
}

Samples Scrape(int port) { return Parse(Get(port, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n").body); }

// The listening TCP sockets of a process, from its descriptors and the kernel's socket tables.
int ListeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    for (const std::string& line : e2e::Lines(e2e::ReadFile(table))) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode && state == "0A")
        inodes.insert(inode);
    }
  int n = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    if (::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) ++n;
  }
  return n;
}

// A port on 127.0.0.1 held by a listener of the test's own, so that the server cannot have it.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

constexpr int kReadMs = 400;
constexpr int kIdleMs = 1200;

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : metricsPort_(e2e::FreePort()),
        server_({QM_TEST_SERVER,
                 {"QM_METRICS=" + std::to_string(metricsPort_), "QM_TEST_THREADS=2",
                  "QM_TEST_READ_TIMEOUT_MS=" + std::to_string(kReadMs),
                  "QM_TEST_IDLE_TIMEOUT_MS=" + std::to_string(kIdleMs)}}) {}

  int metricsPort_;
  e2e::Spawned server_;
};

// A request on a connection of its own, answered and closed; the bytes of the answer.
std::size_t Once(int port, const std::string& target, const std::string& extra = "") {
  const std::string raw =
      e2e::Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n");
  return raw.size();
}

// Waits until the peer closes the connection (or 5 s pass).
void AwaitClose(int fd) {
  e2e::ReadUntilClose(fd, std::chrono::milliseconds(5000));
  ::close(fd);
}

TEST_F(MetricsTest, EachFamilyMovesByTheRequestsThatMakeIt) {
  const int port = server_.port();
  struct Row {
    const char* name;
    int connections;  // each made, served and closed by the row
    // Sends the requests; gives the series that must move, by how much (-1: by any amount).
    // Every other series of the quillmoor_ families must stay as it was.
    std::function<Samples()> send;
  } rows[] = {
      {"a page", 1,
       [&] {
         const double bytes = static_cast<double>(Once(port, "/de/asdf"));
         return Samples{{R"(quillmoor_requests_total{kind="page",code="200"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="page"})", bytes}};
       }},
      {"a fragment", 1,
       [&] {
         const double bytes = static_cast<double>(Once(port, "/en/asdf", "HX-Request: true\r\n"));
         return Samples{{R"(quillmoor_requests_total{kind="fragment",code="200"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="fragment"})", bytes}};
       }},
      {"redirects to the language and to a cleaned path", 2,
       [&] {
         const double bytes = static_cast<double>(Once(port, "/asdf") + Once(port, "/de//x"));
         return Samples{{R"(quillmoor_requests_total{kind="redirect",code="302"})", 1},
                        {R"(quillmoor_requests_total{kind="redirect",code="307"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="redirect"})", bytes}};
       }},
      {"files, one found and one not", 2,
       [&] {
         const double bytes = static_cast<double>(Once(port, "/css/output.css") + Once(port, "/de/a/b"));
         return Samples{{R"(quillmoor_requests_total{kind="file",code="200"})", 1},
                        {R"(quillmoor_requests_total{kind="file",code="404"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="file"})", bytes}};
       }},
      {"an answer no handler names", 1,
       [&] {
         const double bytes = static_cast<double>(Once(port, "*"));
         return Samples{{R"(quillmoor_requests_total{kind="other",code="400"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="other"})", bytes}};
       }},
      {"refusals before any handler", 2,
       [&] {
         e2e::Exchange(port, "garbage\r\n\r\n");
         e2e::Exchange(port, "GET / HTTP/1.1\r\n\r\n");
         return Samples{{R"(quillmoor_refusals_total{cause="malformed"})", 1},
                        {R"(quillmoor_refusals_total{cause="missing_host"})", 1}};
       }},
      {"the server's own OPTIONS answer", 1,
       [&] {
         e2e::Exchange(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         return Samples{};
       }},
      {"a connection that sends nothing", 1,
       [&] {
         AwaitClose(e2e::Connect(port));
         return Samples{{R"(quillmoor_timeouts_total{limit="read"})", 1}};
       }},
      {"a kept-alive connection left idle", 1,
       [&] {
         const int fd = e2e::Connect(port);
         e2e::SendAll(fd, "GET /de/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
         AwaitClose(fd);
         return Samples{{R"(quillmoor_requests_total{kind="page",code="200"})", 1},
                        {R"(quillmoor_timeouts_total{limit="idle"})", 1},
                        {R"(quillmoor_response_bytes_total{kind="page"})", -1}};
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // From a quiet start: the connection of the row before (or of the start's probe) may still
    // be closing.
    Samples before;
    for (int tries = 0; tries < 100; ++tries) {
      before = Scrape(metricsPort_);
      if (before["quillmoor_connections_open"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Samples want = row.send();
    want["quillmoor_connections_accepted_total"] = row.connections;
    // Each answer shows in its kind's histogram once.
    for (auto [series, n] : Samples(want)) {
      const std::string prefix = "quillmoor_requests_total{kind=\"";
      if (series.rfind(prefix, 0) != 0) continue;
      const std::string kind = series.substr(prefix.size(), series.find('"', prefix.size()) - prefix.size());
      want["quillmoor_request_duration_seconds_count{kind=\"" + kind + "\"}"] += n;
      want["quillmoor_request_duration_seconds_bucket{kind=\"" + kind + "\",le=\"+Inf\"}"] += n;
    }

    // The closing connection is counted once its loop has ended it, a moment after the peer saw
    // the end.
    Samples after;
    auto moved = [&](const std::string& series) {
      return after[series] - (before.count(series) ? before.at(series) : 0);
    };
    auto settled = [&] {
      for (auto& [series, n] : want)
        if (n >= 0 && moved(series) != n) return false;
      return after["quillmoor_connections_open"] == 0;
    };
    for (int tries = 0; tries < 100; ++tries) {
      after = Scrape(metricsPort_);
      if (settled()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& [series, value] : after) {
      if (series.rfind("quillmoor_", 0) != 0 || series.find("_seconds_bucket") != std::string::npos ||
          series.find("_seconds_sum") != std::string::npos)
        continue;
      const double expected = want.count(series) ? want.at(series) : 0;
      if (expected < 0) EXPECT_GT(moved(series), 0) << series;
      else EXPECT_EQ(moved(series), expected) << series;
    }
    for (auto& [series, n] : want) EXPECT_TRUE(after.count(series)) << series << " is missing";
  }
  EXPECT_EQ(Scrape(metricsPort_)["quillmoor_loops"], 2);
}

TEST_F(MetricsTest, AHeldConnectionIsOpenAndTheProcessIsShown) {
  const int fd = e2e::Connect(server_.port());
  e2e::SendAll(fd, "GET /de/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_FALSE(e2e::ParseResponses(e2e::ReadUntilClose(fd, std::chrono::milliseconds(300))).empty());
  Samples s = Scrape(metricsPort_);
  EXPECT_EQ(s["quillmoor_connections_open"], 1);
  ::close(fd);
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  // The server's descriptors: at least its listeners, this connection and the standard streams.
  EXPECT_GE(s["process_open_fds"], 5);
  EXPECT_GE(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GT(s["process_virtual_memory_bytes"], s["process_resident_memory_bytes"]);
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_NEAR(s["process_start_time_seconds"], now, 60);
  EXPECT_GT(s["process_cpu_seconds_total"], 0);
}

// The listener's own requests: not the site's, in no log line and no count.
TEST_F(MetricsTest, TheListenerAnswersOnlyItsPathAndIsNotCounted) {
  struct Case {
    const char* request;
    int status;
    const char* body;  // "" : the exposition
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n", 200, ""},
      {"GET /de/asdf HTTP/1.1\r\nHost: m\r\n\r\n", 404, "Not Found\n"},
      {"POST /metrics HTTP/1.1\r\nHost: m\r\nContent-Length: 0\r\n\r\n", 405, "Method Not Allowed\n"},
      {"nonsense\r\n\r\n", 400, "Bad Request\n"},
  };
  for (const Case& c : cases) {
    const e2e::Response r = Get(metricsPort_, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.Header("Content-Type"),
              c.status == 200 ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
    if (*c.body) EXPECT_EQ(r.body, c.body);
    else EXPECT_NE(r.body.find("# TYPE quillmoor_requests_total counter\n"), std::string::npos);
  }
  EXPECT_TRUE(server_.WaitRecords("INFO request", 1, std::chrono::milliseconds(200)).empty());
  Samples s = Scrape(metricsPort_);
  for (auto& [series, value] : s)
    if (series.rfind("quillmoor_requests_total", 0) == 0) ADD_FAILURE() << series << " " << value;
}

// With standard error on a device that takes nothing, every request's log line is lost, and
// counted on its stream.
TEST(MetricsLog, LinesLostAreCountedByStream) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int metricsPort = e2e::FreePort();
  e2e::SpawnOptions options{QM_BINARY, {"QM_METRICS=" + std::to_string(metricsPort)}};
  options.stderrFd = full;
  e2e::Spawned server(options);
  ::close(full);
  const std::string stderrLost = R"(quillmoor_log_lines_lost_total{stream="stderr"})";
  const std::string stdoutLost = R"(quillmoor_log_lines_lost_total{stream="stdout"})";
  const Samples before = Scrape(metricsPort);
  constexpr int kRequests = 5;  // a file's answer writes one line, its request line
  for (int i = 0; i < kRequests; ++i) Once(server.port(), "/robots.txt");
  // The lines go out after the answers, at the end of the loop's turn.
  Samples after;
  for (int tries = 0; tries < 100 && after[stderrLost] - before.at(stderrLost) < kRequests; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = Scrape(metricsPort);
  }
  EXPECT_EQ(after[stderrLost] - before.at(stderrLost), kRequests);
  EXPECT_EQ(after[stdoutLost], 0);
}

TEST(MetricsSetting, OffOpensNoSecondSocket) {
  e2e::Spawned off({QM_BINARY, {}});
  EXPECT_EQ(ListeningSockets(off.pid()), 1);
  const int metricsPort = e2e::FreePort();
  e2e::Spawned on({QM_BINARY, {"QM_METRICS=" + std::to_string(metricsPort)}});
  EXPECT_EQ(ListeningSockets(on.pid()), 2);
  EXPECT_EQ(Scrape(metricsPort).count("quillmoor_loops"), 1u);
}

// An address that cannot be had stops the start with one Error line that names the setting.
TEST(MetricsSetting, AnUnusableAddressStopsTheStart) {
  TakenPort taken;
  const std::string takenAt = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"yes", "ERROR invalid setting err=\"QM_METRICS=yes: want PORT or HOST:PORT, with a port from 1 to 65535\""},
      {"0", "ERROR invalid setting err=\"QM_METRICS=0: want PORT or HOST:PORT, with a port from 1 to 65535\""},
      {std::to_string(taken.port()),
       "ERROR Server failed to start error=\"QM_METRICS: cannot listen on " + takenAt + ": Address already in use\""},
      {"192.0.2.1:9100",
       "ERROR Server failed to start error=\"QM_METRICS: cannot listen on 192.0.2.1:9100: Cannot assign requested "
       "address\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    e2e::Spawned s({QM_BINARY, {"QM_METRICS=" + c.value}, 0, false});
    EXPECT_EQ(s.WaitExit(), 1);
    std::vector<std::string> errors;
    for (const std::string& r : s.LogRecords())
      if (r.rfind("ERROR", 0) == 0) errors.push_back(r);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
  }
}

}  // namespace
