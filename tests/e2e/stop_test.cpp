// How the server ends on SIGTERM and SIGINT: it stops accepting, finishes every answer in
// flight, closes idle connections cleanly and exits 0; a second signal ends it at once.

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

const std::string kScript = "GET /js/htmx.min.js HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A client whose receive buffer is small and that reads slowly, so that answers pile up in the
// server. Loopback still takes a few hundred KB into its buffers before the server has to wait
// (about 205 KB here), so a test that wants the server still writing at the signal asks for
// more than that. Its send buffer is large, so that a big batch of requests leaves at once.
int SlowClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int large = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  return e2e::ConnectLoopback(fd, port);
}

// Waits up to 5 s for the answer to begin and appends its first bytes to raw.
void AwaitAnswerStart(int fd, std::string* raw) {
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  raw->append(buf, static_cast<std::size_t>(n));
}

// Reads until the peer closes, at most chunk bytes at a time with a pause after each; whether
// that close was a clean end of stream.
bool ReadToEnd(int fd, std::string* out, std::size_t chunk, std::chrono::milliseconds pause) {
  std::vector<char> buf(chunk);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out->append(buf.data(), static_cast<std::size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Waits until the peer's system has taken every byte sent (none left unacknowledged).
bool AllSent(int fd) {
  for (int i = 0; i < 2000; ++i) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> RecordsOtherThanRequests(const e2e::ServerProcess& server) {
  std::vector<std::string> out;
  bool started = false;
  for (auto& r : server.LogRecords()) {
    if (r.rfind("INFO Server started", 0) == 0) started = true;
    else if (started && r.rfind("INFO request ", 0) != 0 && r.rfind("INFO path for lang", 0) != 0) out.push_back(r);
  }
  return out;
}

// One slow reader holds the server past the signal: it still gets every byte of its answers
// (1 MB, more than the kernel takes at once), and meanwhile no new connection is taken.
TEST(GracefulStop, SlowReaderGetsTheWholeAnswerAndNoNewConnectionIsTaken) {
  e2e::ServerProcess server;
  const std::string whole = e2e::Request(server.port(), "GET", "/js/htmx.min.js").body;
  ASSERT_EQ(whole.size(), 51250u);
  constexpr int kAnswers = 20;
  std::string batch;
  for (int i = 0; i < kAnswers; ++i) batch += kScript;

  int fd = SlowClient(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, batch));
  std::string raw;
  ASSERT_NO_FATAL_FAILURE(AwaitAnswerStart(fd, &raw));

  ::kill(server.pid(), SIGTERM);
  ASSERT_EQ(server.WaitRecords("INFO Server stopping", 1).size(), 1u);
  EXPECT_EQ(e2e::Connect(server.port()), -1) << "a connection was taken after the stop began";

  EXPECT_TRUE(ReadToEnd(fd, &raw, 2048, std::chrono::milliseconds(1)));
  ::close(fd);
  auto rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), static_cast<std::size_t>(kAnswers));
  for (const auto& r : rs) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole);
  }
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
}

// Requests sent together before the signal, more than the server answers before it waits for
// the client to read, and more than it reads at once: every one is answered, the last with
// Connection: close, then the end.
TEST(GracefulStop, PipelinedBatchIsAnsweredInFull) {
  e2e::ServerProcess server;
  // 25 KB of requests, more than the server reads at once; their 10 MB of answers are more than
  // the system's buffers (up to 4 MB here) and the server's own output queue take while the
  // client does not read. Each request is 128 bytes, so a read that fills a buffer of a power
  // of two ends where a request ends, and only the socket tells that more are on their way.
  constexpr int kBatch = 200;
  const std::string pad = "X-Pad: " + std::string(70, 'p') + "\r\n";
  std::string batch;
  for (int i = 0; i < kBatch - 1; ++i) batch += "GET /js/htmx.min.js HTTP/1.1\r\nHost: localhost\r\n" + pad + "\r\n";
  batch += "GET /en/last-answer HTTP/1.1\r\nHost: localhost\r\n" + pad + "\r\n";
  ASSERT_EQ(batch.size(), 128u * kBatch);

  int fd = SlowClient(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, batch));
  ASSERT_TRUE(AllSent(fd));
  std::string raw;
  ASSERT_NO_FATAL_FAILURE(AwaitAnswerStart(fd, &raw));

  ::kill(server.pid(), SIGTERM);
  ASSERT_EQ(server.WaitRecords("INFO Server stopping", 1).size(), 1u);
  EXPECT_TRUE(ReadToEnd(fd, &raw, 65536, std::chrono::milliseconds(0)));
  ::close(fd);

  auto rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), static_cast<std::size_t>(kBatch));
  for (int i = 0; i < kBatch - 1; ++i) {
    ASSERT_EQ(rs[i].status, 200) << i;
    ASSERT_EQ(rs[i].body.size(), 51250u) << i;
    ASSERT_FALSE(rs[i].Has("Connection")) << i;
  }
  EXPECT_EQ(rs.back().status, 200);
  EXPECT_NE(rs.back().body.find("<h2>last-answer</h2>"), std::string::npos);
  EXPECT_EQ(rs.back().Header("Connection").value_or(""), "close");
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
  // Every request's log line is out by the exit, those a loop still held included.
  std::size_t logged = 0;
  for (auto& r : server.LogRecords()) logged += r.rfind("INFO request ", 0) == 0;
  EXPECT_EQ(logged, static_cast<std::size_t>(kBatch));
}

// An idle kept-alive connection is closed at once and cleanly: end of stream, no reset. The
// stop writes one line, and the exit status is 0.
TEST(GracefulStop, IdleConnectionSeesCleanCloseAndExitIsZero) {
  const std::vector<std::pair<int, std::string>> signals = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    e2e::ServerProcess server;
    int fd = e2e::Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::SendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string raw;
    char buf[4096];
    while (e2e::ParseResponses(raw).empty()) ASSERT_NO_FATAL_FAILURE(AwaitAnswerStart(fd, &raw));

    ::kill(server.pid(), sig);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    errno = 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "expected end of stream, got " << (n < 0 ? std::strerror(errno) : "bytes");
    ::close(fd);
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
    EXPECT_EQ(RecordsOtherThanRequests(server), std::vector<std::string>{"INFO Server stopping signal=" + name});
  }
}

// The stop waits no longer than the time limits: a client that stops reading is closed at the
// write limit, a request that never ends at the read limit, and then the process exits 0.
TEST(GracefulStop, WaitEndsAtTheTimeLimits) {
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += kScript;  // 10 MB of answers
  const struct {
    const char* name;
    std::string limit;
    std::string bytes;
  } cases[] = {
      {"never reads", "QM_TEST_WRITE_TIMEOUT_MS=300", batch},
      {"never ends its request", "QM_TEST_READ_TIMEOUT_MS=300", "GET /de/asdf HTTP/1.1\r\nHost: loc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ServerProcess server(e2e::SpawnOptions{QM_TEST_SERVER, {c.limit}});
    int fd = SlowClient(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::SendAll(fd, c.bytes));
    ASSERT_TRUE(AllSent(fd));
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
    ::close(fd);
  }
}

// While the stop waits for a slow reader, a second signal ends the process at once.
TEST(GracefulStop, SecondSignalEndsAtOnce) {
  e2e::ServerProcess server;
  int fd = SlowClient(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, kScript + kScript + kScript + kScript));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  ::kill(server.pid(), SIGTERM);
  ASSERT_EQ(server.WaitRecords("INFO Server stopping", 1).size(), 1u);
  EXPECT_EQ(server.WaitExit(std::chrono::milliseconds(200)), -1) << "ended before its answers were read";
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 128 + SIGTERM);
  ::close(fd);
}

}  // namespace
