// Each time limit of a connection, against the real pipeline in qm_test_server with the limits
// shortened and set apart from each other: read 300 ms, the linger 500 ms (the server's own),
// write 1 s, idle 2 s. A connection must close no sooner than its limit and before the next
// longer one, so a limit taken for another, or counted from the wrong moment, fails here in
// seconds. The slow stage holds the same limits under thousands of connections.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kReadMs = 300, kLingerMs = 500, kWriteMs = 1000, kIdleMs = 2000;
// How much sooner than its limit a close may be seen: the server notices a deadline within a
// twentieth of its shortest limit. Each test reads its clock before the step that starts the
// server's (the connect, the request, the first byte), never after it: on a loaded machine this
// process can be held up for tens of milliseconds after that step, and a clock read then would
// make a close on time look early.
constexpr long kEarlyMs = 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct LimitsTest : ::testing::Test {
  e2e::Spawned server{
      {QM_TEST_SERVER,
       {"QM_TEST_THREADS=1", "QM_TEST_READ_TIMEOUT_MS=" + std::to_string(kReadMs),
        "QM_TEST_WRITE_TIMEOUT_MS=" + std::to_string(kWriteMs), "QM_TEST_IDLE_TIMEOUT_MS=" + std::to_string(kIdleMs)}}};
  int base = SettledOpenFiles();

  // The server's open descriptors, counted without a process of its own, so that it can be asked
  // often on a busy machine.
  int OpenFiles() const {
    std::error_code err;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(server.pid()) + "/fd", err), end;
         !err && it != end; it.increment(err))
      ++n;
    return n;
  }

  // The count once the connection of the server's readiness check is gone too.
  int SettledOpenFiles() const {
    int n = OpenFiles();
    for (int tries = 0; tries < 50; ++tries) {
      std::this_thread::sleep_for(milliseconds(20));
      const int now = OpenFiles();
      if (now == n) break;
      n = now;
    }
    return n;
  }

  // Milliseconds from since until the server has closed its side of every connection, or -1
  // when that takes longer than the idle limit twice over; meanwhile runs every 10 ms.
  double ClosedAfter(
      Clock::time_point since, const std::function<void()>& meanwhile = [] {}) {
    while (Clock::now() < since + milliseconds(2 * kIdleMs + 1000)) {
      if (OpenFiles() <= base) return Ms(Clock::now() - since);
      meanwhile();
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  // A request's whole answer, read as it comes: the head, then Content-Length bytes.
  static std::string ReadAnswer(int fd) {
    std::string raw;
    char buf[65536];
    for (;;) {
      std::size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = raw.find("Content-Length: ");
        std::size_t length = at < end ? std::stoul(raw.substr(at + 16)) : 0;
        if (raw.size() >= end + 4 + length) return raw;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return raw;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
};

void ExpectWithin(double closedMs, long fromMs, long beforeMs) {
  EXPECT_GE(closedMs, fromMs - kEarlyMs) << "closed before its limit";
  EXPECT_LT(closedMs, beforeMs) << "closed late, or at another limit (-1: never)";
}

constexpr const char* kRequest = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A request that never ends is closed at the read limit, counted for a first request from the
// connection's start even when its first byte comes later.
TEST_F(LimitsTest, ReadLimitOfAFirstRequestRunsFromTheConnect) {
  const auto connected = Clock::now();
  int fd = e2e::Connect(server.port());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(milliseconds(kReadMs * 9 / 10));
  ASSERT_TRUE(e2e::SendAll(fd, "GET /robots.txt HTTP/1.1\r\nHo"));
  ExpectWithin(ClosedAfter(connected), kReadMs, kReadMs * 3 / 2);
  ::close(fd);
}

// The head of a later request on a kept-alive connection: its read limit runs from its first
// byte, not from the previous answer (the idle wait in between is the idle limit's), and holds
// however the head trickles in: a byte now and then does not renew it.
TEST_F(LimitsTest, ReadLimitOfALaterRequestRunsFromItsFirstByte) {
  int fd = e2e::Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, kRequest));
  ASSERT_NE(ReadAnswer(fd).find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(kReadMs * 2));
  const auto firstByte = Clock::now();
  ASSERT_TRUE(e2e::SendAll(fd, "GET /robots.txt HTTP/1.1\r\nHo"));
  // Refused with a reset once the server has closed.
  ExpectWithin(ClosedAfter(firstByte, [&] { (void)e2e::SendAll(fd, "s"); }), kReadMs, kLingerMs);
  ::close(fd);
}

// A kept-alive connection waits for its next request as long as the idle limit, from its answer.
TEST_F(LimitsTest, AnsweredConnectionIsClosedAtTheIdleLimit) {
  int fd = e2e::Connect(server.port());
  ASSERT_GE(fd, 0);
  const auto asked = Clock::now();
  ASSERT_TRUE(e2e::SendAll(fd, kRequest));
  ASSERT_NE(ReadAnswer(fd).find("200 OK"), std::string::npos);
  ExpectWithin(ClosedAfter(asked), kIdleMs, 2 * kIdleMs);
  ::close(fd);
}

// A reader that takes a little every few milliseconds, but would need seconds for all of its
// answer, is closed at the write limit counted from its request, not per wait for room.
TEST_F(LimitsTest, SlowReaderIsClosedAtTheWriteLimitFromItsRequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096, segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  ASSERT_EQ(e2e::ConnectLoopback(fd, server.port()), fd);
  // A page that shows its 300 KB path three times: at 4 KB every 10 ms, seconds of reading.
  const auto sent = Clock::now();
  ASSERT_TRUE(e2e::SendAll(fd, "GET /de/" + std::string(300000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The kernel takes the whole request before the server has accepted the connection, which it
  // then holds in no descriptor yet: the answer's first byte says it does.
  char buf[4096];
  ASSERT_EQ(::recv(fd, buf, 1, 0), 1);
  ExpectWithin(ClosedAfter(sent, [&] { (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT); }), kWriteMs, kIdleMs);
  ::close(fd);
}

// After its last answer a connection reads and drops what still comes for the linger, then
// closes even while the client goes on sending; the answer arrives whole before that.
TEST_F(LimitsTest, LastAnswerIsFollowedByTheLingerAndNoLonger) {
  int fd = e2e::Connect(server.port());
  ASSERT_GE(fd, 0);
  const auto asked = Clock::now();
  ASSERT_TRUE(e2e::SendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(ReadAnswer(fd).find("200 OK"), std::string::npos);
  ExpectWithin(ClosedAfter(asked, [&] { (void)e2e::SendAll(fd, "more\r\n"); }), kLingerMs, kWriteMs);
  ::close(fd);
}

}  // namespace
