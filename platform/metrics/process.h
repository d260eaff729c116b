#pragma once
// The process's own figures, as the Prometheus client libraries report them, read from /proc.

#include <cstdint>

namespace platform::metrics {

struct ProcessStats {
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;     // the soft limit on descriptors
  double cpuSeconds = 0;        // user and system time together
  double startTimeSeconds = 0;  // since the epoch
};

// What can be read now; a figure the system does not give stays 0.
ProcessStats ReadProcessStats();

}  // namespace platform::metrics
