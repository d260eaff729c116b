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

struct SpawnOptions {
  std::string binary;
  std::vector<std::string> env;  // "NAME=value"; PORT is added
  rlim_t maxOpenFiles = 0;       // RLIMIT_NOFILE of the server; 0 keeps the inherited one
};

class Spawned {
 public:
  explicit Spawned(SpawnOptions options) {
    port_ = FreePort();
    options.env.push_back("PORT=" + std::to_string(port_));
    char tmpl[] = "/tmp/qm-spawn-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::dup2(out, 1);
      ::close(err);
      ::close(out);
      // Nothing but the three standard descriptors goes to the server.
      ::close_range(3, ~0U, 0);
      if (options.maxOpenFiles) {
        rlimit rl{options.maxOpenFiles, options.maxOpenFiles};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      std::vector<std::string> all;
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PORT=", 5) != 0) all.emplace_back(*e);
      for (auto& e : options.env) all.push_back(e);
      std::vector<char*> envp;
      for (auto& e : all) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {options.binary.data(), nullptr};
      ::execve(options.binary.c_str(), argv, envp.data());
      _exit(127);
    }
    WaitListening();
  }
  ~Spawned() {
    Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::vector<std::string> StderrLines() const { return Lines(Stderr()); }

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

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  void WaitListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("server did not start listening");
  }

  int port_ = -1;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string dir_;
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
