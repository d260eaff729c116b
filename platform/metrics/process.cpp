// The process's figures (see process.h).

#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::metrics {

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The boot time, in seconds since the epoch: the "btime" line of /proc/stat.
std::uint64_t BootTime() {
  const std::string stat = ReadFile("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  std::uint64_t t = 0;
  if (at != std::string::npos) std::from_chars(stat.data() + at + 7, stat.data() + stat.size(), t);
  return t;
}

// Field 22 of /proc/self/stat: when the process started, in clock ticks after boot. The fields
// are counted after the command name's closing parenthesis, since the name may hold blanks.
std::uint64_t StartTicks() {
  const std::string stat = ReadFile("/proc/self/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Each step finds the blank before the next field, the first the one before field 3.
  for (int field = 3; field <= 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  std::uint64_t ticks = 0;
  if (at != std::string::npos) std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), ticks);
  return ticks;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats p;
  const std::string statm = ReadFile("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  const char* end = statm.data() + statm.size();
  auto r = std::from_chars(statm.data(), end, size);
  if (r.ec == std::errc() && r.ptr < end) std::from_chars(r.ptr + 1, end, resident);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  p.residentBytes = resident * page;
  p.virtualBytes = size * page;
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0) p.maxFds = nofile.rlim_cur;

  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    p.openFds = n - 1;  // the directory's own descriptor
  }

  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) == 0)
    p.cpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;

  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0)
    p.startTimeSeconds =
        static_cast<double>(BootTime()) + static_cast<double>(StartTicks()) / static_cast<double>(ticks);
  return p;
}

}  // namespace platform::metrics
