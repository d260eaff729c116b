// qm_slow_readers PORT PIDS [COUNT] [PATH] [RATE] [RCVBUF]
//
// Opens COUNT (default 512) connections to 127.0.0.1:PORT, asks for PATH (default
// /images/bench-4m.jpg) once on each, and reads every answer at about RATE bytes per second
// (default 1000000), each connection with a receive buffer of RCVBUF bytes (default 65536) set
// before it connects, so the server cannot push the answer into the client's buffer at once and
// has to hold it while the reader takes its time. Samples the server's resident memory (VmRSS
// summed over PIDS, comma separated) every 50 ms: before the first connection, its peak while
// the readers read, and 2 s after the last one closed.
//
// Prints one line: readers=N done=N failed=N bytes=N seconds=.. rss_base_kib=.. rss_peak_kib=..
// rss_after2s_kib=..
// Bounded: the readers stop after 120 s, done or not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Reader {
  int fd = -1;
  std::string head;     // until the blank line
  long long want = -1;  // body bytes still to come, once the head is in
  long long got = 0;    // bytes read, head included
  bool done = false, failed = false;
};

int Connect(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return bench::ConnectLoopback(fd, port);
}

// Takes what came in, at most budget bytes; false when the connection ended early.
bool ReadSome(Reader& r, long long budget) {
  char buf[16384];
  while (budget > 0 && !r.done) {
    ssize_t n = ::recv(r.fd, buf, static_cast<std::size_t>(std::min<long long>(budget, sizeof buf)), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    r.got += n;
    budget -= n;
    std::size_t at = 0;
    if (r.want < 0) {
      r.head.append(buf, static_cast<std::size_t>(n));
      std::size_t blank = r.head.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      std::size_t cl = r.head.find("Content-Length: ");
      if (cl == std::string::npos || cl > blank) return false;
      r.want = std::atoll(r.head.c_str() + cl + 16);
      at = static_cast<std::size_t>(n) - (r.head.size() - blank - 4);
    }
    r.want -= static_cast<long long>(static_cast<std::size_t>(n) - at);
    if (r.want <= 0) r.done = true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PIDS [COUNT] [PATH] [RATE] [RCVBUF]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::vector<int> pids = bench::Pids(argv[2]);
  const int count = argc > 3 ? std::atoi(argv[3]) : 512;
  const std::string path = argc > 4 ? argv[4] : "/images/bench-4m.jpg";
  const double rate = argc > 5 ? std::atof(argv[5]) : 1e6;
  const int rcvbuf = argc > 6 ? std::atoi(argv[6]) : 65536;

  const long base = bench::RssKib(pids);
  std::atomic<long> peak{base};
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      long now = bench::RssKib(pids);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::vector<Reader> readers(static_cast<std::size_t>(count));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (Reader& r : readers) {
    r.fd = Connect(port, rcvbuf);
    if (r.fd < 0 || ::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      r.failed = true;
  }
  // Every 10 ms each reader takes what its rate allows since it last read; a reader that fell
  // behind (its socket was empty) does not catch up in a burst, so none reads faster than RATE.
  const auto start = Clock::now();
  const auto tick = std::chrono::milliseconds(10);
  const long long perTick = static_cast<long long>(rate / 100);
  const auto limit = start + std::chrono::seconds(120);
  for (auto next = start + tick;; next += tick) {
    std::this_thread::sleep_until(next);
    bool open = false;
    for (Reader& r : readers) {
      if (r.failed || r.done) continue;
      if (!ReadSome(r, perTick)) r.failed = true;
      open = open || (!r.failed && !r.done);
    }
    if (!open || Clock::now() > limit) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int done = 0, failed = 0;
  long long bytes = 0;
  for (Reader& r : readers) {
    done += r.done;
    failed += r.failed || !r.done;
    bytes += r.got;
    if (r.fd >= 0) ::close(r.fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  reading = false;
  sampler.join();
  std::printf(
      "readers=%d done=%d failed=%d bytes=%lld seconds=%.1f rss_base_kib=%ld rss_peak_kib=%ld "
      "rss_after2s_kib=%ld\n",
      count, done, failed, bytes, seconds, base, peak.load(), bench::RssKib(pids));
}
