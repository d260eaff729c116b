#pragma once
// What the load tools of bench/ share: the server's memory read from /proc, the PIDS argument,
// and a loopback connection of a socket the tool has set up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// A "Field:   N kB" line of /proc/PID/FILE (status, smaps_rollup), in KiB; 0 when absent.
inline long ProcKib(int pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return 0;
}

// VmRSS summed over the processes of a server (a multi-process one has several).
inline long RssKib(const std::vector<int>& pids) {
  long sum = 0;
  for (int pid : pids) sum += ProcKib(pid, "status", "VmRSS:");
  return sum;
}

// "PID,PID,...", as the tools take their PIDS argument.
inline std::vector<int> Pids(const char* list) {
  std::vector<int> pids;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) pids.push_back(std::atoi(p.c_str()));
  return pids;
}

// Connects fd, set up by the caller (buffer sizes and time limits go before the connect), to
// 127.0.0.1:port; closes it and gives -1 when that fails.
inline int ConnectLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace bench
