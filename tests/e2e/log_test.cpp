// The log on a pipe whose reader falls behind, as a deployment's log collector may.

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

// Reads from fd until n answers are complete; fewer when the peer closes or the deadline passes.
std::size_t ReadAnswers(int fd, std::size_t n, Clock::time_point deadline) {
  std::string raw;
  char buf[65536];
  for (;;) {
    std::size_t done = e2e::ParseResponses(raw).size();
    if (done >= n) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return done;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return done;
    raw.append(buf, static_cast<std::size_t>(got));
  }
}

// Page requests /de/NAME-0, /de/NAME-1, ... one after another on one kept-alive connection.
// Counts the answers in `answered`; stops at the first that does not come by the deadline.
void Browse(int fd, const std::string& name, int from, int count, std::atomic<int>& answered,
            Clock::time_point deadline) {
  for (int i = from; i < from + count; ++i) {
    if (!e2e::SendAll(fd, Get("/de/" + name + "-" + std::to_string(i)))) return;
    if (ReadAnswers(fd, 1, deadline) != 1) return;
    ++answered;
  }
}

// Every line of a full pipe's writer waits for the reader, so the loop that holds the write
// waits too. The other loops keep serving, with their lines held back, and once the reader
// reads again (slowly), every line arrives whole and in its connection's order.
//
// The reader comes back once the other loops are through, which a loaded machine can make take
// longer than the second after which a server takes a reader that reads nothing to have stalled
// and drops lines. So this server waits for its reader longer than the test's own deadlines:
// however slow the machine, no line is dropped, and a server whose other loops wait behind the
// full pipe still fails, since they never get through.
TEST(LogOnAPipe, AFullPipeHoldsUpOneLoopAtMostAndLosesNoLine) {
  constexpr int kConns = 3;
  if (UsableCores() < kConns) GTEST_SKIP() << "needs " << kConns << " event loops";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  e2e::SpawnOptions options;
  options.binary = QM_TEST_SERVER;
  options.env = {"QM_TEST_LOG_STALL_WAIT_MS=120000"};
  options.stderrFd = fds[1];
  e2e::ServerProcess server(options);

  // The start-up lines are in; fill the pipe's remaining room with one line of our own.
  int used = 0;
  ASSERT_EQ(::ioctl(fds[0], FIONREAD, &used), 0);
  const std::string filler = std::string(4096 - used - 1, '#') + "\n";
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ::close(fds[1]);

  // Connections accepted one after another go to different loops.
  constexpr int kEach = 10;
  int conns[kConns];
  for (int& fd : conns) ASSERT_GE(fd = e2e::Connect(server.port()), 0);
  std::atomic<int> answered[kConns] = {};
  std::vector<std::thread> browsers;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (int c = 0; c < kConns; ++c)
    browsers.emplace_back([&, c] { Browse(conns[c], "c" + std::to_string(c), 0, kEach, answered[c], deadline); });
  // One loop may be the one that waits in the write; the others must be through.
  auto through = [&] {
    int n = 0;
    for (auto& a : answered) n += a.load() == kEach;
    return n;
  };
  while (through() < kConns - 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(through(), kConns - 1);

  // The reader comes back, taking a few hundred bytes at a time, while more clients come.
  constexpr int kMore = 4, kMoreEach = 25;
  const int expected = kConns * kEach + kMore * kMoreEach;
  std::string log;
  std::thread reader([&] {
    const auto stop = Clock::now() + std::chrono::seconds(60);
    char buf[512];
    std::size_t requests = 0, scanned = 0;
    while (requests < static_cast<std::size_t>(expected) && Clock::now() < stop) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) return;
        log.append(buf, static_cast<std::size_t>(n));
      }
      // A request line counts once it is complete; it is the last of its page's lines.
      for (std::size_t at, end; (at = log.find(" INFO request ", scanned)) != std::string::npos &&
                                (end = log.find('\n', at)) != std::string::npos;
           scanned = end)
        ++requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& b : browsers) b.join();
  std::atomic<int> more[kMore] = {};
  std::vector<std::thread> clients;
  for (int k = 0; k < kMore; ++k)
    clients.emplace_back([&, k] {
      int fd = e2e::Connect(server.port());
      Browse(fd, "m" + std::to_string(k), 0, kMoreEach, more[k], Clock::now() + std::chrono::seconds(30));
      ::close(fd);
    });
  for (auto& c : clients) c.join();
  reader.join();
  for (int fd : conns) ::close(fd);
  ::close(fds[0]);

  for (int c = 0; c < kConns; ++c) EXPECT_EQ(answered[c].load(), kEach) << "connection " << c;
  for (int k = 0; k < kMore; ++k) EXPECT_EQ(more[k].load(), kMoreEach) << "client " << k;

  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|DEBUG|ERROR) \S.*)");
  const std::regex request(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO request method=GET path=/(\w+)-(\d+) duration=\S+)");
  std::map<std::string, int> next;  // per connection, the number of its next request
  int requests = 0;
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back(), '\n') << "cut-off last line";
  for (const std::string& l : e2e::Lines(log)) {
    if (l == filler.substr(0, filler.size() - 1)) continue;
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    std::smatch m;
    if (!std::regex_match(l, m, request)) continue;
    ++requests;
    EXPECT_EQ(std::stoi(m[2].str()), next[m[1].str()]++) << l;
  }
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(server.WaitStdoutLines(expected, e2e::kPatience).size(), static_cast<std::size_t>(expected));
}

}  // namespace
