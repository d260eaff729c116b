#pragma once
// Restarts under load: a steady load of client threads runs against one port while the server
// behind it is replaced, again and again, and every answer is checked whole.
//
// Two ways to replace a server:
//   hand-over: this process holds the listening socket and hands it to each server as systemd
//     does (descriptor 3, LISTEN_FDS, LISTEN_PID); the new server starts, then the old one gets
//     the signal. Connections that arrive meanwhile wait in the socket's queue.
//   rebind: each server binds the port itself, so the old one is stopped (signal, then wait for
//     its exit) before the new one can start. Connections that arrive meanwhile are refused.
// Header-only; builds on tests/e2e/harness.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// What the clients saw. A request on a reused kept-alive connection that the server closed
// before any byte of an answer is sent again on a new connection, as HTTP clients do with such
// requests (GET here): it counts under retried, and the new try counts again on its own.
struct LoadCounts {
  std::atomic<long> ok{0};
  std::atomic<long> retried{0};
  std::atomic<long> refused{0};  // no connection
  std::atomic<long> empty{0};    // a new connection closed or reset before any byte of an answer
  std::atomic<long> cut{0};      // an answer begun and not finished
  std::atomic<long> wrong{0};    // a whole answer, but not the one expected
  std::atomic<long> stalled{0};  // nothing more for a long time

  long Failed() const { return refused + empty + cut + wrong + stalled; }
  std::string Text() const {
    return "ok=" + std::to_string(ok) + " failed=" + std::to_string(Failed()) + " (refused=" + std::to_string(refused) +
           " empty=" + std::to_string(empty) + " cut=" + std::to_string(cut) + " wrong=" + std::to_string(wrong) +
           " stalled=" + std::to_string(stalled) + ") retried=" + std::to_string(retried);
  }
};

// Pages, fragments and a file, each with the answer a first request got.
struct LoadTarget {
  std::string request;  // without the Connection header and the blank line
  int status = 200;
  std::string body;
};

inline std::vector<LoadTarget> DefaultTargets() {
  return {
      {"GET /de/asdf HTTP/1.1\r\nHost: localhost\r\n", 200, {}},
      {"GET /en/asdf HTTP/1.1\r\nHost: localhost\r\nHX-Request: true\r\n", 200, {}},
      {"GET /js/htmx.min.js HTTP/1.1\r\nHost: localhost\r\n", 200, {}},
  };
}

// A steady load on 127.0.0.1:port from its own threads, until Stop(). Each thread takes turns:
// a kept-alive connection with a run of requests, then a few requests on new connections.
class SteadyLoad {
 public:
  SteadyLoad(int port, std::vector<LoadTarget> targets, int threads) : port_(port), targets_(std::move(targets)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~SteadyLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  const LoadCounts& counts() const { return counts_; }

  // Fills each target's expected answer from one request; false when one fails.
  static bool Learn(int port, std::vector<LoadTarget>& targets) {
    for (auto& t : targets) {
      auto rs = ParseResponses(Exchange(port, t.request + "Connection: close\r\n\r\n"));
      if (rs.size() != 1 || rs[0].status != 200 || rs[0].body.empty()) return false;
      t.body = rs[0].body;
    }
    return true;
  }

 private:
  static constexpr int kKeptAliveRun = 12;
  static constexpr int kNewConnectionRun = 3;
  // No answer takes this long here; a wait this long means the request was lost.
  static constexpr int kStallMs = 30000;

  enum class Outcome { Ok, ClosedBeforeAnswer, ResetBeforeAnswer, Cut, Wrong, Stalled };

  void Run(int id) {
    std::size_t next = static_cast<std::size_t>(id);
    while (!stop_) {
      int fd = -1;
      int answeredOnFd = 0;
      for (int i = 0; i < kKeptAliveRun && !stop_; ++i) {
        const LoadTarget& t = targets_[next++ % targets_.size()];
        if (fd < 0) {
          fd = Connect(port_);
          answeredOnFd = 0;
          if (fd < 0) {
            Refused();
            continue;
          }
        }
        bool closeAfter = false;
        Outcome o = Send(fd, t, false, &closeAfter);
        if (o != Outcome::Ok && answeredOnFd > 0 &&
            (o == Outcome::ClosedBeforeAnswer || o == Outcome::ResetBeforeAnswer)) {
          ++counts_.retried;
          ::close(fd);
          fd = Connect(port_);
          answeredOnFd = 0;
          if (fd < 0) {
            Refused();
            continue;
          }
          o = Send(fd, t, false, &closeAfter);
        }
        Count(o);
        if (o == Outcome::Ok && !closeAfter) {
          ++answeredOnFd;
        } else {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      for (int i = 0; i < kNewConnectionRun && !stop_; ++i) {
        const LoadTarget& t = targets_[next++ % targets_.size()];
        int c = Connect(port_);
        if (c < 0) {
          Refused();
          continue;
        }
        bool closeAfter = false;
        Count(Send(c, t, true, &closeAfter));
        ::close(c);
      }
    }
  }

  // A refusal comes back at once; pausing keeps the clients at a request rate, not a spin.
  void Refused() {
    ++counts_.refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Count(Outcome o) {
    switch (o) {
      case Outcome::Ok: ++counts_.ok; break;
      case Outcome::ClosedBeforeAnswer:
      case Outcome::ResetBeforeAnswer: ++counts_.empty; break;
      case Outcome::Cut: ++counts_.cut; break;
      case Outcome::Wrong: ++counts_.wrong; break;
      case Outcome::Stalled: ++counts_.stalled; break;
    }
  }

  // One request and its whole answer: status line, header, and a body framed by Content-Length
  // or ended by the last chunk.
  Outcome Send(int fd, const LoadTarget& t, bool close, bool* closeAfter) {
    std::string req = t.request + (close ? "Connection: close\r\n\r\n" : "\r\n");
    if (!SendAll(fd, req)) return errno == ECONNRESET || errno == EPIPE ? Outcome::ResetBeforeAnswer : Outcome::Cut;
    std::string raw;
    char buf[65536];
    for (;;) {
      auto rs = ParseResponses(raw);
      if (!rs.empty()) {
        const Response& r = rs.front();
        *closeAfter = close || r.Header("Connection").value_or("") == "close";
        return r.status == t.status && r.body == t.body ? Outcome::Ok : Outcome::Wrong;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kStallMs) <= 0) return Outcome::Stalled;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        raw.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (!raw.empty()) return Outcome::Cut;
      return n == 0 ? Outcome::ClosedBeforeAnswer : Outcome::ResetBeforeAnswer;
    }
  }

  int port_;
  std::vector<LoadTarget> targets_;
  std::atomic<bool> stop_{false};
  LoadCounts counts_;
  std::vector<std::thread> threads_;
};

struct RestartOptions {
  std::string binary;
  bool handOver = true;
  int signal = SIGTERM;
  int restarts = 5;
  int clientThreads = 4;
  // Load that runs between two restarts.
  std::chrono::milliseconds between{300};
  std::vector<std::string> env;
};

struct RestartResult {
  std::string counts;
  long failed = -1;
  long ok = 0;
  long retried = 0;
  int restartsDone = 0;
  std::vector<int> exitStatuses;  // of every replaced server, in order
  std::string error;              // set when the run itself could not go on
};

// A listening TCP socket on 127.0.0.1, any free port.
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline RestartResult RunRestarts(const RestartOptions& o) {
  RestartResult result;
  int port = -1;
  int held = -1;
  if (o.handOver) {
    held = ListenLoopback(&port);
    if (held < 0) {
      result.error = "no listening socket";
      return result;
    }
  } else {
    port = FreePort();
  }
  auto spawn = [&] {
    std::vector<std::string> env = o.env;
    env.push_back("PORT=" + std::to_string(port));
    SpawnOptions s{o.binary, env, 0, true, held};
    return std::make_unique<ServerProcess>(s);
  };
  auto waitListening = [&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int fd = Connect(port);
      if (fd >= 0) return ::close(fd);
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server did not start listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::unique_ptr<ServerProcess> current;
  try {
    current = spawn();
    if (!o.handOver) waitListening();
  } catch (const std::exception& e) {
    result.error = e.what();
    if (held >= 0) ::close(held);
    return result;
  }
  std::vector<LoadTarget> targets = DefaultTargets();
  if (!SteadyLoad::Learn(port, targets)) {
    result.error = "the first server did not answer";
    if (held >= 0) ::close(held);
    return result;
  }
  {
    SteadyLoad load(port, targets, o.clientThreads);
    std::this_thread::sleep_for(o.between);
    for (int i = 0; i < o.restarts; ++i) {
      try {
        if (o.handOver) {
          auto next = spawn();
          ::kill(current->pid(), o.signal);
          result.exitStatuses.push_back(current->WaitExit(std::chrono::seconds(60)));
          current = std::move(next);
        } else {
          ::kill(current->pid(), o.signal);
          result.exitStatuses.push_back(current->WaitExit(std::chrono::seconds(60)));
          current = spawn();
          waitListening();
        }
      } catch (const std::exception& e) {
        result.error = e.what();
        break;
      }
      ++result.restartsDone;
      std::this_thread::sleep_for(o.between);
    }
    load.Stop();
    result.counts = load.counts().Text();
    result.failed = load.counts().Failed();
    result.ok = load.counts().ok;
    result.retried = load.counts().retried;
  }
  current.reset();
  if (held >= 0) ::close(held);
  return result;
}

}  // namespace e2e
