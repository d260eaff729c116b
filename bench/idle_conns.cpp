// qm_idle_conns PORT PIDS [COUNT] [PATH] [HOLD_MS]
//
// Opens COUNT (default 10000) keep-alive connections to 127.0.0.1:PORT, sends one request for PATH
// (default /robots.txt) on each and reads its answer, keeps them all open and idle for HOLD_MS
// (default 1500) ms, and reports the resident memory of the server's processes (PIDS, comma
// separated: every process of a multi-process server) before the first connection and with all
// of them open, from /proc/PID/status (VmRSS) and /proc/PID/smaps_rollup (Pss). Then closes every
// connection with a reset, so no port is left in TIME_WAIT for the next run.
//
// Prints one line: conns=N rss_before_kib=.. rss_with_kib=.. pss_before_kib=.. pss_with_kib=..
// Bounded: every socket operation has a 5 s time limit, and the whole run stops by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

struct Memory {
  long rss = 0, pss = 0;
};

Memory Measure(const std::vector<int>& pids) {
  Memory m;
  for (int pid : pids) {
    m.rss += bench::ProcKib(pid, "status", "VmRSS:");
    m.pss += bench::ProcKib(pid, "smaps_rollup", "Pss:");
  }
  return m;
}

// Reads one answer: a header and as many body bytes as its Content-Length says.
bool ReadAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      std::size_t at = got.find(name);
      if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + std::strlen(name), nullptr, 10);
    }
    if (got.size() >= end + 4 + length) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PIDS [COUNT] [PATH] [HOLD_MS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::vector<int> pids = bench::Pids(argv[2]);
  const int count = argc > 3 ? std::atoi(argv[3]) : 10000;
  const std::string path = argc > 4 ? argv[4] : "/robots.txt";
  const int holdMs = argc > 5 ? std::atoi(argv[5]) : 1500;

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(count) + 16) {
    std::fprintf(stderr, "open-file limit %llu is below %d connections\n", static_cast<unsigned long long>(rl.rlim_cur),
                 count);
    return 1;
  }

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: qm_idle_conns\r\n\r\n";
  const Memory before = Measure(pids);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      break;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    linger lg{1, 0};  // close with a reset: no TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (bench::ConnectLoopback(fd, port) < 0) {
      ++failed;
      continue;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !ReadAnswer(fd)) {
      ::close(fd);
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  const Memory with = Measure(pids);
  for (int fd : fds) ::close(fd);

  std::printf("conns=%zu failed=%d rss_before_kib=%ld rss_with_kib=%ld pss_before_kib=%ld pss_with_kib=%ld\n",
              fds.size(), failed, before.rss, with.rss, before.pss, with.pss);
  return failed ? 1 : 0;
}
