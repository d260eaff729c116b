// qm_header_holders PORT PID [COUNT] [HEADER_BYTES] [HOLD_MS]
//
// Opens COUNT (default 1000) connections to 127.0.0.1:PORT and sends on each a request header of
// HEADER_BYTES (default 1000000) without its final blank line, so the server holds it unfinished;
// keeps them open for HOLD_MS (default 3000) ms after the last byte went out, then resets them
// all. Meanwhile a normal client asks for a page every 20 ms on a new connection. Reports the
// server's resident memory (VmRSS of PID) before, at its peak, and 2 s after the holders left,
// how many holders the server refused (closed or answered before the end), and the normal
// client's latencies.
//
// Prints one line: holders=N refused=N rss_base_kib=.. rss_peak_kib=.. rss_after2s_kib=..
// normal=N normal_failed=N normal_p50_ms=.. normal_p99_ms=.. normal_max_ms=..
// Bounded: the whole run ends by itself within HOLD_MS plus a minute.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKib(int pid) { return bench::ProcKib(pid, "status", "VmRSS:"); }

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (bench::ConnectLoopback(fd, port) < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One page request on a new connection; whether a 200 came back.
bool Normal(int port, int i) {
  int fd = Connect(port);
  if (fd < 0) return false;
  std::string req = "GET /de/normal" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[4096];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  Reset(fd);
  return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PID [COUNT] [HEADER_BYTES] [HOLD_MS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::size_t bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000000;
  const int holdMs = argc > 5 ? std::atoi(argv[5]) : 3000;

  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(count) + 256);
  ::setrlimit(RLIMIT_NOFILE, &rl);

  std::string header = "GET /de/held HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; header.size() + 8 < bytes; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    std::size_t value = std::min<std::size_t>(4000, bytes - header.size() - name.size() - 2);
    header += name + std::string(value, 'v') + "\r\n";
  }

  for (int i = 0; i < 20; ++i) Normal(port, i);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long base = RssKib(pid);

  std::atomic<bool> stop{false};
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), RssKib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<double> latencies;
  int normalFailed = 0;
  std::thread normal([&] {
    for (int i = 0; !stop; ++i) {
      auto t0 = Clock::now();
      if (!Normal(port, i)) ++normalFailed;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  struct Holder {
    int fd;
    std::size_t sent = 0;
    bool refused = false;
  };
  std::vector<Holder> holders;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd < 0) break;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    holders.push_back({fd});
  }
  // Every holder sends until its header is out or the server stops it.
  const auto giveUp = Clock::now() + std::chrono::seconds(40);
  std::size_t busy = holders.size();
  std::vector<pollfd> fds(holders.size());
  while (busy > 0 && Clock::now() < giveUp) {
    for (std::size_t i = 0; i < holders.size(); ++i) {
      const Holder& h = holders[i];
      bool active = !h.refused && h.sent < header.size();
      fds[i] = {active ? h.fd : -1, POLLOUT | POLLIN, 0};
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      Holder& h = holders[i];
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
        h.refused = true;
        --busy;
        continue;
      }
      ssize_t n = ::send(h.fd, header.data() + h.sent, header.size() - h.sent, MSG_NOSIGNAL);
      if (n > 0) {
        h.sent += static_cast<std::size_t>(n);
        if (h.sent == header.size()) --busy;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        h.refused = true;
        --busy;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  int refused = 0;
  for (Holder& h : holders) {
    char c;
    if (!h.refused && ::recv(h.fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) h.refused = true;
    refused += h.refused ? 1 : 0;
  }
  stop = true;
  normal.join();
  sampler.join();
  const long peakRss = std::max(peak.load(), RssKib(pid));

  for (Holder& h : holders) Reset(h.fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = RssKib(pid);

  std::printf(
      "holders=%zu header_bytes=%zu refused=%d rss_base_kib=%ld rss_peak_kib=%ld rss_after2s_kib=%ld "
      "normal=%zu normal_failed=%d normal_p50_ms=%.2f normal_p99_ms=%.2f normal_max_ms=%.2f\n",
      holders.size(), header.size(), refused, base, peakRss, after, latencies.size(), normalFailed,
      Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
  return 0;
}
