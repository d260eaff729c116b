#pragma once
// A server binary (quillmoor, or the test server with short time limits) started on a free
// loopback port, with its stderr and stdout in files, an optional open-file limit, and a look at
// its memory and descriptors through /proc. Header-only; builds on tests/e2e/harness.h.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// A started server (see ServerProcess) with a look at its state through /proc.
class Spawned : public ServerProcess {
 public:
  explicit Spawned(SpawnOptions options) : ServerProcess(std::move(options)) {}

  // Lines that begin, after the date and time, with prefix.
  std::vector<std::string> Records(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : StderrLines())
      if (l.size() > 20 && l.compare(20, prefix.size(), prefix) == 0) out.push_back(l.substr(20));
    return out;
  }

  // Whether the process still runs (and has not died on a signal or exited).
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }
  int exitStatus() const { return exitStatus_; }

  // A field of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
  long StatusKb(const std::string& field) const {
    std::string s = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    std::size_t at = s.find("\n" + field + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(s.c_str() + at + field.size() + 2, nullptr, 10);
  }

  // Open descriptors of the server.
  int OpenFiles() const {
    std::string cmd = "ls /proc/" + std::to_string(pid_) + "/fd 2>/dev/null | wc -l";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    ::pclose(p);
    return n;
  }

 private:
  int exitStatus_ = -1;
};

// Raises this process's open-file limit to at least n (the hard limit too, when allowed).
inline bool RaiseOpenFileLimit(rlim_t n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) rl.rlim_max = n;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace e2e
