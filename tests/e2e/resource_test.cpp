// Resource use under many or misbehaving clients, against the real pipeline in qm_test_server
// with short time limits (the limits themselves, 10 s / 30 s / 60 s in quillmoor, are the same
// code with other values). Time limits are checked with tolerances; nothing here measures speed,
// but a normal client must not wait long behind thousands of slow ones.
//
// These tests form test_e2e_slow (CTest label "slow", run alone). Each prints its figures
// (closing times, memory of the server) on stdout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether fd's peer has closed (end of stream or reset), reading what came before: counted in
// received, kept in data.
bool PeerClosed(int fd, std::size_t* received = nullptr, std::string* data = nullptr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (received) *received += static_cast<std::size_t>(n);
      if (data) data->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// A normal request on a new connection; its answer must be the page.
bool NormalRequest(int port, const std::string& uid) {
  e2e::Response r = e2e::Request(port, "GET", "/de/" + uid);
  return r.status == 200 && r.body.find("<h2>" + uid + "</h2>") != std::string::npos;
}

std::string EnvVar(const char* name, long value) { return std::string(name) + "=" + std::to_string(value); }

// A connection whose small receive buffer and segment size keep the server's system from taking
// more than about 128 KB of answers ahead of the reader, as a slow network would.
int NarrowClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096, segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  return e2e::ConnectLoopback(fd, port);
}

TEST(Resources, SlowClientsAreClosedAtTheReadLimitAndDoNotDelayOthers) {
  constexpr int kSlow = 2000;
  constexpr long kReadMs = 3000;
  ASSERT_TRUE(e2e::RaiseOpenFileLimit(kSlow + 1024));
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_READ_TIMEOUT_MS", kReadMs)}, kSlow + 1024});

  // A header far longer than the clients will get to send before the limit.
  const std::string header =
      "GET /de/slow HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
  // The limit runs from accept for a connection's first request, which is after connect returned.
  struct Slow {
    int fd;
    Clock::time_point connected;
    Clock::time_point closed{};
    std::size_t sent = 0, received = 0;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = e2e::Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    SetNonBlocking(fd);
    slow.push_back({fd, Clock::now()});
  }

  // A normal client throughout: one request every 50 ms on a new connection.
  std::atomic<bool> stop{false};
  std::atomic<int> normalFailed{0}, normalDone{0};
  double worstMs = 0;
  std::thread normal([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto t0 = Clock::now();
      if (!NormalRequest(server.port(), "normal" + std::to_string(i))) ++normalFailed;
      worstMs = std::max(worstMs, Ms(Clock::now() - t0));
      ++normalDone;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  // One byte a second to each slow client until the server closes them all (or far too late).
  const auto start = Clock::now();
  const auto giveUp = start + milliseconds(kReadMs + 8000);
  std::size_t open = slow.size();
  std::vector<pollfd> fds(slow.size());
  for (auto nextByte = start; open > 0 && Clock::now() < giveUp; nextByte += std::chrono::seconds(1)) {
    for (Slow& s : slow) {
      if (s.closed != Clock::time_point{} || s.sent >= header.size()) continue;
      if (::send(s.fd, header.data() + s.sent, 1, MSG_NOSIGNAL) == 1) ++s.sent;
    }
    while (open > 0 && Clock::now() < nextByte + std::chrono::seconds(1)) {
      for (std::size_t i = 0; i < slow.size(); ++i)
        fds[i] = {slow[i].closed == Clock::time_point{} ? slow[i].fd : -1, POLLIN | POLLRDHUP, 0};
      auto left = std::chrono::duration_cast<milliseconds>(nextByte + std::chrono::seconds(1) - Clock::now());
      if (::poll(fds.data(), fds.size(), std::max<int>(1, static_cast<int>(left.count()))) <= 0) continue;
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        if (PeerClosed(slow[i].fd, &slow[i].received)) {
          slow[i].closed = Clock::now();
          --open;
        }
      }
    }
  }
  stop = true;
  normal.join();

  double earliest = 1e9, latest = 0;
  std::size_t answered = 0;
  for (const Slow& s : slow) {
    ::close(s.fd);
    answered += s.received;
    if (s.closed == Clock::time_point{}) continue;
    double after = Ms(s.closed - s.connected);
    earliest = std::min(earliest, after);
    latest = std::max(latest, after);
  }
  std::printf(
      "slow clients: %d, closed %zu, %.0f..%.0f ms after they connected (limit %ld ms); "
      "normal requests: %d, slowest %.1f ms\n",
      kSlow, slow.size() - open, earliest, latest, kReadMs, normalDone.load(), worstMs);
  EXPECT_EQ(open, 0u) << "slow clients still open";
  EXPECT_GE(earliest, kReadMs - 100);
  EXPECT_LE(latest, kReadMs + 2000);
  EXPECT_EQ(answered, 0u) << "a slow client got bytes of an answer";
  EXPECT_EQ(normalFailed.load(), 0);
  EXPECT_GT(normalDone.load(), 10);
  EXPECT_LT(worstMs, 1000) << "a normal client waited behind the slow ones";
  EXPECT_TRUE(server.Alive());
}

TEST(Resources, SilentConnectionsAreClosedAtTheReadLimitAndAnsweredOnesWaitTheIdleLimit) {
  constexpr int kSilent = 500;
  constexpr long kReadMs = 2000, kIdleMs = 30000;
  ASSERT_TRUE(e2e::RaiseOpenFileLimit(kSilent + 1024));
  e2e::Spawned server({QM_TEST_SERVER,
                       {EnvVar("QM_TEST_READ_TIMEOUT_MS", kReadMs), EnvVar("QM_TEST_IDLE_TIMEOUT_MS", kIdleMs)},
                       kSilent + 1024});
  // One connection is answered and then waits for its next request, under the idle limit.
  const std::string request = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int kept = e2e::Connect(server.port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(e2e::SendAll(kept, request));
  ASSERT_EQ(e2e::ParseResponses(e2e::ReadUntilClose(kept, milliseconds(300))).size(), 1u);

  // The others send nothing, or only empty lines, which begin no request.
  struct Silent {
    int fd;
    Clock::time_point connected;
    Clock::time_point closed{};
    std::size_t received = 0;
  };
  std::vector<Silent> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = e2e::Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back({fd, Clock::now()});
    if (i % 10 == 0) {
      ASSERT_TRUE(e2e::SendAll(fd, "\r\n"));
    }
    SetNonBlocking(fd);
  }
  std::size_t open = silent.size();
  std::vector<pollfd> fds(silent.size());
  while (open > 0 && Clock::now() < silent.back().connected + milliseconds(kReadMs + 5000)) {
    for (std::size_t i = 0; i < silent.size(); ++i)
      fds[i] = {silent[i].closed == Clock::time_point{} ? silent[i].fd : -1, POLLIN | POLLRDHUP, 0};
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (PeerClosed(silent[i].fd, &silent[i].received)) {
        silent[i].closed = Clock::now();
        --open;
      }
    }
  }
  double earliest = 1e9, latest = 0;
  std::size_t received = 0;
  for (const Silent& c : silent) {
    ::close(c.fd);
    received += c.received;
    if (c.closed == Clock::time_point{}) continue;
    earliest = std::min(earliest, Ms(c.closed - c.connected));
    latest = std::max(latest, Ms(c.closed - c.connected));
  }
  std::printf(
      "silent connections: %d, closed %zu, %.0f..%.0f ms after they connected (read limit %ld ms, idle "
      "limit %ld ms)\n",
      kSilent, silent.size() - open, earliest, latest, kReadMs, kIdleMs);
  EXPECT_EQ(open, 0u) << "silent connections still open";
  EXPECT_GE(earliest, kReadMs - 100);
  EXPECT_LE(latest, kReadMs + 2000);
  EXPECT_EQ(received, 0u) << "a silent connection got an answer";

  // The answered connection outlived the read limit and is still served.
  EXPECT_FALSE(PeerClosed(kept));
  ASSERT_TRUE(e2e::SendAll(kept, request));
  auto rs = e2e::ParseResponses(e2e::ReadUntilClose(kept, milliseconds(300)));
  ::close(kept);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_TRUE(server.Alive());
}

// The read limit covers one request from its first byte to the end of its body: neither the end
// of its header in a later read nor the writing of its answer starts it again. Each client sends
// a request in pieces, its body never complete, and the server must close at the limit counted
// from the piece that began it, or as soon as the answers are written when that takes longer.
TEST(Resources, ReadLimitRunsFromARequestsFirstByteToTheEndOfItsBody) {
  constexpr long kReadMs = 1000;
  const std::string whole = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string head = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n";
  const std::string script = "GET /js/htmx.min.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Piece {
    long atMs;
    std::string bytes;
  };
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t from;  // the piece that begins the request the limit closes
    std::size_t answers;
    long readFromMs;  // the client reads nothing before
  } cases[] = {
      {"first request", {{0, head}, {600, "\r\nx"}, {1200, "x"}}, 0, 1, 0},
      {"after an idle wait", {{0, whole}, {300, head}, {900, "\r\nx"}, {1500, "x"}}, 1, 2, 0},
      {"pipelined behind a whole request", {{0, whole + head}, {600, "\r\nx"}, {1200, "x"}}, 0, 2, 0},
      // 200 KB of answers, more than the server's system takes ahead of this client, wait to be
      // read for longer than the limit.
      {"answered while its body is due", {{0, script + script + script + script + head + "\r\nx"}}, 0, 5, 1500},
  };
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_READ_TIMEOUT_MS", kReadMs)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = NarrowClient(server.port());
    ASSERT_GE(fd, 0);
    SetNonBlocking(fd);
    std::string raw;
    std::vector<Clock::time_point> sent;
    const auto start = Clock::now();
    bool closed = false;
    for (std::size_t next = 0; !closed && Clock::now() < start + milliseconds(kReadMs + c.readFromMs + 3000);) {
      if (next < c.pieces.size() && Clock::now() >= start + milliseconds(c.pieces[next].atMs)) {
        sent.push_back(Clock::now());
        ASSERT_TRUE(e2e::SendAll(fd, c.pieces[next++].bytes));
      }
      if (Clock::now() < start + milliseconds(c.readFromMs)) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 5) > 0) closed = PeerClosed(fd, nullptr, &raw);
    }
    const double after = Ms(Clock::now() - sent.at(c.from));
    const double due = std::max<double>(kReadMs, c.readFromMs - Ms(sent.at(c.from) - start));
    ::close(fd);
    std::printf("%s: closed %.0f ms after the request's first byte (limit %ld ms)\n", c.name, after, kReadMs);
    EXPECT_TRUE(closed);
    EXPECT_GE(after, due - 100);
    EXPECT_LE(after, due + 400);
    auto rs = e2e::ParseResponses(raw);
    ASSERT_EQ(rs.size(), c.answers);
    for (const auto& r : rs) EXPECT_EQ(r.status, 200);
  }
  EXPECT_TRUE(server.Alive());
}

TEST(Resources, ClientThatNeverReadsIsClosedAtTheWriteLimitWithMemoryBounded) {
  constexpr int kClients = 20;
  constexpr long kWriteMs = 2000;
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_WRITE_TIMEOUT_MS", kWriteMs), "QM_TEST_THREADS=2"}});
  ASSERT_TRUE(NormalRequest(server.port(), "warm"));
  const int baseFiles = server.OpenFiles();
  const long baseRss = server.StatusKb("VmRSS");

  // Each asks for the largest static file two thousand times and never reads an answer.
  std::string request = "GET /js/htmx.min.js HTTP/1.1\r\nHost: localhost\r\n\r\n", all;
  for (int i = 0; i < 2000; ++i) all += request;
  std::vector<int> clients;
  std::size_t sentTotal = 0;
  const auto start = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(e2e::ConnectLoopback(fd, server.port()), fd);
    SetNonBlocking(fd);
    std::size_t off = 0;
    // As much as the server takes; it stops reading once its answers pile up.
    for (int tries = 0; off < all.size() && tries < 50; ++tries) {
      ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(milliseconds(2));
    }
    sentTotal += off;
    clients.push_back(fd);
  }

  // Watch the server's descriptors and memory until the connections are gone.
  long peakRss = baseRss;
  int heldAtHalf = -1;
  double closedAfter = -1;
  while (Clock::now() < start + milliseconds(kWriteMs + 6000)) {
    peakRss = std::max(peakRss, server.StatusKb("VmRSS"));
    int files = server.OpenFiles();
    double now = Ms(Clock::now() - start);
    if (heldAtHalf < 0 && now >= kWriteMs / 2) heldAtHalf = files - baseFiles;
    if (files <= baseFiles && heldAtHalf >= 0) {
      closedAfter = now;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::printf(
      "never-reading clients: %d, %zu request bytes taken, held %d at half the limit, all closed "
      "%.0f ms after the requests (limit %ld ms); server RSS %ld kB before, peak %ld kB\n",
      kClients, sentTotal, heldAtHalf, closedAfter, kWriteMs, baseRss, peakRss);
  EXPECT_EQ(heldAtHalf, kClients) << "connections closed before the write limit";
  EXPECT_GE(closedAfter, kWriteMs - 200);
  EXPECT_LE(closedAfter, kWriteMs + 3000);
  // Each connection queues at most a bounded amount of answers and holds one read buffer.
  EXPECT_LT(peakRss - baseRss, (kSanitized ? 128 : 32) * 1024) << "kB";
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(NormalRequest(server.port(), "after"));
  EXPECT_TRUE(server.Alive());
}

// The write limit runs from the reading of the request's header over every wait for the client,
// not per wait: a client that takes a little of its answer every few milliseconds but would need
// longer than the limit for all of it is closed at the limit.
TEST(Resources, SteadySlowReaderIsClosedAtTheWriteLimitCountedFromItsRequest) {
  constexpr long kWriteMs = 1000;
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_WRITE_TIMEOUT_MS", kWriteMs), "QM_TEST_THREADS=1"}});
  ASSERT_TRUE(NormalRequest(server.port(), "warm"));
  const int baseFiles = server.OpenFiles();
  // A page that shows its 300 KB path three times, of which the server's system takes about a
  // seventh ahead of this reader.
  int fd = NarrowClient(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, "GET /de/" + std::string(300000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto start = Clock::now();
  SetNonBlocking(fd);

  // 4 KB every 20 ms: all of it would take about 4.5 s, and the server waits for room a fifth of
  // a second at a time.
  std::string raw;
  double closedAfter = -1;
  bool ended = false;
  while (!ended && Clock::now() < start + milliseconds(kWriteMs + 9000)) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
    else ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (closedAfter < 0 && server.OpenFiles() <= baseFiles) closedAfter = Ms(Clock::now() - start);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ::close(fd);
  std::printf("steady slow reader: %zu answer bytes; server closed %.0f ms after the request (limit %ld ms)\n",
              raw.size(), closedAfter, kWriteMs);
  EXPECT_TRUE(ended);
  EXPECT_GE(closedAfter, kWriteMs - 100);
  EXPECT_LE(closedAfter, kWriteMs + 500);
  EXPECT_TRUE(e2e::ParseResponses(raw).empty()) << "the answer was not cut at the limit";
  EXPECT_TRUE(server.Alive());
}

TEST(Resources, LargeHeadersAreHeldWithinTheHeaderBudgetAndTheirMemoryGoesBack) {
  constexpr int kHolders = 1000;
  constexpr long kBudget = 16 << 20;
  constexpr long kMiB = 1024;  // in kB, as /proc gives memory
  ASSERT_TRUE(e2e::RaiseOpenFileLimit(kHolders + 1024));
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_HEADER_BUDGET_BYTES", kBudget)}, kHolders + 1024});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(NormalRequest(server.port(), "warm" + std::to_string(i)));
  const long baseRss = server.StatusKb("VmRSS");

  // A normal client throughout, as in the slow-client test.
  std::atomic<bool> stop{false};
  std::atomic<int> normalFailed{0};
  std::vector<double> normalMs;
  std::thread normal([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto t0 = Clock::now();
      if (!NormalRequest(server.port(), "normal" + std::to_string(i))) ++normalFailed;
      normalMs.push_back(Ms(Clock::now() - t0));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });

  // Each holder sends a header of a megabyte, short of the limit, and never its final blank line.
  std::string header = "GET /de/held HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; header.size() < 1000000; ++i)
    header += "X-Pad-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  struct Holder {
    int fd;
    std::size_t sent = 0;
    bool answered = false;
    bool closed = false;
    std::string raw;
  };
  std::vector<Holder> holders;
  for (int i = 0; i < kHolders; ++i) {
    int fd = e2e::Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    SetNonBlocking(fd);
    holders.push_back({fd, 0, false, false, {}});
  }
  long peakRss = baseRss;
  std::vector<pollfd> fds(holders.size());
  const auto start = Clock::now();
  for (std::size_t busy = holders.size(); busy > 0 && Clock::now() < start + std::chrono::seconds(60);) {
    peakRss = std::max(peakRss, server.StatusKb("VmRSS"));
    for (std::size_t i = 0; i < holders.size(); ++i) {
      const Holder& h = holders[i];
      fds[i] = {h.answered || h.sent == header.size() ? -1 : h.fd, POLLIN | POLLOUT, 0};
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      Holder& h = holders[i];
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        h.answered = true;  // refused: no use sending more
        --busy;
        continue;
      }
      ssize_t n = ::send(h.fd, header.data() + h.sent, header.size() - h.sent, MSG_NOSIGNAL);
      if (n > 0 && (h.sent += static_cast<std::size_t>(n)) == header.size()) --busy;
    }
  }
  // Until the server has read what they sent: then those it did not refuse are the ones held.
  int held = 0, refused = 0, other = 0;
  for (const auto settle = Clock::now() + std::chrono::seconds(15);;) {
    peakRss = std::max(peakRss, server.StatusKb("VmRSS"));
    held = refused = other = 0;
    for (Holder& h : holders) {
      h.closed = h.closed || PeerClosed(h.fd, nullptr, &h.raw);
      auto rs = e2e::ParseResponses(h.raw);
      if (!h.closed && h.raw.empty()) ++held;
      else if (h.closed && rs.size() == 1 && rs[0].status == 431) ++refused;
      else ++other;
    }
    if (held <= kBudget >> 20 || Clock::now() > settle) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(NormalRequest(server.port(), "while-held"));
  stop = true;
  normal.join();

  // Then they leave, and the memory their headers held goes back.
  for (Holder& h : holders) {
    linger reset{1, 0};
    ::setsockopt(h.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(h.fd);
  }
  const auto left = Clock::now();
  long afterRss = server.StatusKb("VmRSS");
  while (afterRss > baseRss + 16 * kMiB && Clock::now() < left + std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(50));
    afterRss = server.StatusKb("VmRSS");
  }
  const double backMs = Ms(Clock::now() - left);
  std::sort(normalMs.begin(), normalMs.end());
  const double medianMs = normalMs.empty() ? 0 : normalMs[normalMs.size() / 2];
  std::printf(
      "large-header holders: %d, budget %ld MiB: %d held, %d refused with 431, %d otherwise; server RSS "
      "%ld kB before, peak %ld kB, %ld kB %.0f ms after they left; normal requests: %zu, median %.2f ms\n",
      kHolders, kBudget >> 20, held, refused, other, baseRss, peakRss, afterRss, backMs, normalMs.size(), medianMs);
  // What is held fits the budget; the rest are told their header is too large.
  EXPECT_LE(held, kBudget >> 20);
  EXPECT_GE(held, 1) << "no large header got through";
  EXPECT_EQ(held + refused, kHolders);
  EXPECT_LT(peakRss - baseRss, (kBudget >> 10) + (kSanitized ? 128 : 32) * kMiB) << "kB";
  EXPECT_LT(afterRss - baseRss, (kSanitized ? 64 : 16) * kMiB) << "kB, 5 s after they left";
  EXPECT_EQ(normalFailed.load(), 0);
  EXPECT_LT(medianMs, 500) << "normal clients waited behind the holders";
  EXPECT_TRUE(server.Alive());
}

TEST(Resources, TenThousandIdleConnectionsAreHeldAndClosedAtTheIdleLimit) {
  constexpr int kIdle = 10000;
  constexpr long kIdleMs = 10000;
  ASSERT_TRUE(e2e::RaiseOpenFileLimit(kIdle + 1024));
  e2e::Spawned server({QM_TEST_SERVER, {EnvVar("QM_TEST_IDLE_TIMEOUT_MS", kIdleMs)}, kIdle + 1024});
  // Warm the loops' per-thread pools first, so the figure below is what idle connections cost.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(NormalRequest(server.port(), "warm" + std::to_string(i)));
  const long baseRss = server.StatusKb("VmRSS");

  // Each connection asks for a file, reads its answer and then stays open, idle. They are set up
  // in waves, each wave's requests answered together, so that setting up takes a fraction of the
  // idle limit even on a small machine, and no wave overflows the listening socket's queue.
  const std::string request = "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Idle {
    int fd;
    Clock::time_point sent{};      // before the request went out: the answer came later
    Clock::time_point answered{};  // when the answer was read: it was sent before
    Clock::time_point closed{};
    std::string raw;
  };
  std::vector<Idle> idle;
  idle.reserve(kIdle);
  const auto start = Clock::now();
  constexpr int kWave = 250;
  for (int first = 0; first < kIdle; first += kWave) {
    const std::size_t begin = idle.size();
    for (int i = first; i < std::min(kIdle, first + kWave); ++i) {
      int fd = e2e::Connect(server.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      Idle c{fd, Clock::now(), {}, {}, {}};
      ASSERT_TRUE(e2e::SendAll(fd, request));
      SetNonBlocking(fd);
      idle.push_back(std::move(c));
    }
    std::size_t waiting = idle.size() - begin;
    std::vector<pollfd> wave(waiting);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (waiting > 0 && Clock::now() < deadline) {
      for (std::size_t k = 0; k < wave.size(); ++k) {
        Idle& c = idle[begin + k];
        wave[k] = {c.answered == Clock::time_point{} ? c.fd : -1, POLLIN, 0};
      }
      if (::poll(wave.data(), wave.size(), 1000) <= 0) continue;
      for (std::size_t k = 0; k < wave.size(); ++k) {
        if (wave[k].fd < 0 || !(wave[k].revents & POLLIN)) continue;
        Idle& c = idle[begin + k];
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "closed before its answer";
        c.raw.append(buf, static_cast<std::size_t>(n));
        auto rs = e2e::ParseResponses(c.raw);
        if (!rs.empty()) {
          ASSERT_EQ(rs[0].status, 200);
          c.answered = Clock::now();
          --waiting;
        }
      }
    }
    ASSERT_EQ(waiting, 0u) << "answers missing in the wave from " << first;
  }
  const double setupMs = Ms(Clock::now() - start);
  ASSERT_LT(setupMs, kIdleMs - 2000) << "too slow to set up: the first ones would time out already";

  // All held: none closed, and the server still answers others.
  std::this_thread::sleep_for(milliseconds(300));
  const long rss = server.StatusKb("VmRSS"), hwm = server.StatusKb("VmHWM");
  const int files = server.OpenFiles();
  int closedEarly = 0;
  for (Idle& c : idle) closedEarly += PeerClosed(c.fd) ? 1 : 0;
  EXPECT_EQ(closedEarly, 0);
  EXPECT_GE(files, kIdle);
  EXPECT_TRUE(NormalRequest(server.port(), "while-idle"));
  std::printf(
      "idle connections: %d set up in %.0f ms; server RSS %ld kB before, %ld kB with them (peak %ld kB), "
      "%.2f kB per connection; %d descriptors\n",
      kIdle, setupMs, baseRss, rss, hwm, double(rss - baseRss) / kIdle, files);
  ::testing::Test::RecordProperty("idle_rss_kb", std::to_string(rss));
  ::testing::Test::RecordProperty("idle_hwm_kb", std::to_string(hwm));
  // An idle connection holds no buffer: its cost is the session and the kernel's socket.
  EXPECT_LT(double(rss - baseRss) / kIdle, kSanitized ? 16.0 : 4.0) << "kB per idle connection";

  // Then each is closed at the idle limit, counted from its answer.
  std::vector<pollfd> fds(idle.size());
  std::size_t open = idle.size();
  while (open > 0 && Clock::now() < idle.back().answered + milliseconds(kIdleMs + 5000)) {
    for (std::size_t i = 0; i < idle.size(); ++i)
      fds[i] = {idle[i].closed == Clock::time_point{} ? idle[i].fd : -1, POLLIN | POLLRDHUP, 0};
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (PeerClosed(idle[i].fd)) {
        idle[i].closed = Clock::now();
        --open;
      }
    }
  }
  double earliest = 1e9, latest = 0;
  for (const Idle& c : idle) {
    ::close(c.fd);
    if (c.closed == Clock::time_point{}) continue;
    earliest = std::min(earliest, Ms(c.closed - c.sent));
    latest = std::max(latest, Ms(c.closed - c.answered));
  }
  std::printf(
      "idle connections closed %.0f ms after their request at the earliest, %.0f ms after their answer at "
      "the latest (limit %ld ms)\n",
      earliest, latest, kIdleMs);
  EXPECT_EQ(open, 0u) << "idle connections still open";
  EXPECT_GE(earliest, kIdleMs - 20);
  EXPECT_LE(latest, kIdleMs + 3000);
  EXPECT_TRUE(server.Alive());
}

TEST(Resources, OutOfDescriptorsTheServerRetriesAndServesAgainOnceClientsLeave) {
  constexpr int kClients = 200;
  e2e::Spawned server({QM_TEST_SERVER, {"QM_TEST_THREADS=2"}, 128});
  ASSERT_TRUE(NormalRequest(server.port(), "before"));

  // More connections than the server has descriptors: those past its limit wait to be accepted.
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = e2e::Connect(server.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_TRUE(server.Alive());

  // A request sent now waits in the queue; it is answered once descriptors are free again.
  int waiting = e2e::Connect(server.port());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(e2e::SendAll(waiting, "GET /de/waited HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  for (int fd : clients) ::close(fd);
  const auto left = Clock::now();
  std::string raw = e2e::ReadUntilClose(waiting, milliseconds(5000));
  const double servedAfter = Ms(Clock::now() - left);
  ::close(waiting);
  auto rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), 1u) << raw;
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_THAT(rs[0].body, testing::HasSubstr("<h2>waited</h2>"));
  EXPECT_TRUE(NormalRequest(server.port(), "after"));
  EXPECT_TRUE(server.Alive());

  // The retry lines: each failure doubles the wait, from 5 ms up to 1 s.
  const std::regex retry(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d accept on \[::\]:)" + std::to_string(server.port()) +
                         R"( failed: Too many open files; trying again in (\d+)(ms|s)$)");
  std::vector<long> waits;
  for (const std::string& line : server.StderrLines()) {
    std::smatch m;
    if (line.find(" accept on ") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(line, m, retry)) << line;
    waits.push_back(std::stol(m[1]) * (m[2] == "s" ? 1000 : 1));
  }
  std::printf("descriptor limit 128, %d clients: %zu retry lines, waits", kClients, waits.size());
  for (long w : waits) std::printf(" %ldms", w);
  std::printf("; the waiting request was answered %.0f ms after the clients left\n", servedAfter);
  ASSERT_GE(waits.size(), 4u);
  EXPECT_EQ(waits[0], 5);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    // A wait starts again at 5 ms after an accept succeeds.
    if (waits[i] != 5) {
      EXPECT_EQ(waits[i], std::min<long>(waits[i - 1] * 2, 1000)) << i;
    }
  }
  EXPECT_LE(*std::max_element(waits.begin(), waits.end()), 1000);
}

}  // namespace
