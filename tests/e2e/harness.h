#pragma once
// End-to-end test support: starts the real quillmoor binary on a free loopback port and speaks
// raw HTTP to it over sockets. Header-only so every e2e test file can include it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// How long a test waits for what a working server brings about: an answer, a close, a log line.
// A wait ends with its event and costs nothing of this, so it can be long enough that a loaded
// machine only slows a test down; only a fault runs it out.
inline constexpr std::chrono::milliseconds kPatience{30000};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Whether a listener could bind port on every address now, as the server does. No SO_REUSEADDR:
// a port still in TIME_WAIT counts as taken too.
inline bool PortBindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  bool ok = false;
  if (fd >= 0) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port that was free a moment ago, taken below the kernel's ephemeral range: the kernel never
// hands a port from there to a connecting socket, so a probe cannot connect to itself and no
// client's source port can take it before the server binds it. Parallel test processes start
// at random places in the range, so they rarely try the same port; the bind check skips the taken
// ones, and ServerProcess starts again on another port should another process win the race.
inline int FreePort() {
  int ephemeralLow = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  const int span = std::min(20000, ephemeralLow - 1024);
  if (span <= 0) throw std::runtime_error("no ports below the ephemeral range");
  static thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  int port = ephemeralLow - span + static_cast<int>(random() % static_cast<unsigned>(span));
  for (int tries = 0; tries < span; ++tries, port = port + 1 < ephemeralLow ? port + 1 : ephemeralLow - span)
    if (PortBindable(port)) return port;
  throw std::runtime_error("no free port below the ephemeral range");
}

// Connects a socket the caller has set up (buffer sizes must be set before connecting) to
// 127.0.0.1:port; closes it and gives -1 when that fails.
inline int ConnectLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int Connect(int port) {
  int fd = ConnectLoopback(::socket(AF_INET, SOCK_STREAM, 0), port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or nothing arrives for idle.
inline std::string ReadUntilClose(int fd, std::chrono::milliseconds idle = std::chrono::milliseconds(3000)) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends bytes on a new connection and returns everything the server sent until it closed (or
// went quiet for idle).
inline std::string Exchange(int port, const std::string& bytes,
                            std::chrono::milliseconds idle = std::chrono::milliseconds(3000)) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, bytes);
  std::string out = ReadUntilClose(fd, idle);
  ::close(fd);
  return out;
}

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;

  // The first value of a header (case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
  }
  bool Has(const std::string& name) const { return Header(name).has_value(); }
};

// Parses consecutive responses from raw bytes. noBody[i] marks answers to HEAD requests (no body
// whatever the headers say). Stops at the first incomplete response.
inline std::vector<Response> ParseResponses(const std::string& raw, const std::vector<bool>& noBody = {}) {
  std::vector<Response> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    Response r;
    std::string head = raw.substr(pos, end - pos);
    pos = end + 4;
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    std::size_t p = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (p < head.size()) {
      std::size_t e = head.find("\r\n", p);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(p, e - p);
      std::size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      p = e + 2;
    }
    bool skipBody = out.size() < noBody.size() && noBody[out.size()];
    skipBody = skipBody || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
    auto te = r.Header("Transfer-Encoding");
    auto cl = r.Header("Content-Length");
    if (skipBody) {
    } else if (te && te->find("chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        std::size_t le = raw.find("\r\n", pos);
        if (le == std::string::npos) return out;
        std::size_t size = std::strtoul(raw.substr(pos, le - pos).c_str(), nullptr, 16);
        pos = le + 2;
        if (size == 0) {
          std::size_t te2 = raw.find("\r\n", pos);
          if (te2 == std::string::npos) return out;
          pos = te2 + 2;
          break;
        }
        if (pos + size + 2 > raw.size()) return out;
        r.body += raw.substr(pos, size);
        pos += size + 2;
      }
    } else if (cl) {
      std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      if (pos + n > raw.size()) return out;
      r.body = raw.substr(pos, n);
      pos += n;
    } else {
      r.body = raw.substr(pos);  // close-delimited
      pos = raw.size();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// One request on a new connection with "Connection: close"; extra holds whole header lines
// ("Name: value"), each without CRLF. The answer ends with the server's close, or once it has
// been quiet for idle.
inline Response Request(int port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra = {}, const std::string& version = "HTTP/1.1",
                        std::chrono::milliseconds idle = std::chrono::milliseconds(3000)) {
  std::string req = method + " " + target + " " + version + "\r\nHost: localhost\r\nConnection: close\r\n";
  for (auto& h : extra) req += h + "\r\n";
  req += "\r\n";
  auto rs = ParseResponses(Exchange(port, req, idle), {method == "HEAD"});
  return rs.empty() ? Response{} : rs.front();
}

// How to start a server: which binary, extra environment ("NAME=value"; PORT is set to a free
// port unless env names PORT itself, and a bare "PORT" leaves it unset), its open-file limit
// (0 keeps the inherited one), whether to wait until it answers, and a descriptor to take as its
// stderr in place of the file (stderrFd), one for stdout (stdoutFd), or both streams closed
// (closeStreams), and its address-space limit in bytes (0 keeps the inherited one).
// handOver: a descriptor passed the way systemd passes a socket: it becomes descriptor 3 of the
// server, with LISTEN_FDS=1 and LISTEN_PID naming the server unless env sets them. Waiting then
// means waiting for its "Server started" line, since the socket takes connections already.
struct SpawnOptions {
  std::string binary;
  std::vector<std::string> env;
  rlim_t maxOpenFiles = 0;
  bool waitReady = true;
  int handOver = -1;
  int stderrFd = -1;
  std::vector<std::string> args = {};  // after the binary's name
  int stdoutFd = -1;
  bool closeStreams = false;
  rlim_t maxAddressSpace = 0;
};

// A server binary (quillmoor unless told otherwise), run with its stderr and stdout going to
// files.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> env = {}, bool waitReady = true)
      : ServerProcess(SpawnOptions{QM_BINARY, std::move(env), 0, waitReady}) {}

  explicit ServerProcess(SpawnOptions options) {
    bool hasPort = false;
    for (auto& e : options.env) hasPort = hasPort || e.rfind("PORT=", 0) == 0 || e == "PORT";
    char tmpl[] = "/tmp/qm-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (hasPort || options.handOver >= 0) {
      if (!hasPort) {
        port_ = FreePort();
        options.env.push_back("PORT=" + std::to_string(port_));
      }
      Spawn(options);
      if (options.waitReady && options.handOver >= 0 &&
          WaitRecords("INFO Server started", 1, std::chrono::seconds(20)).empty())
        throw std::runtime_error("server did not start");
      return;
    }
    // A port found free can still be bound by another test process first; then the server
    // exits at once, and it is started again on another port.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      port_ = FreePort();
      SpawnOptions withPort = options;
      withPort.env.push_back("PORT=" + std::to_string(port_));
      Spawn(withPort);
      if (!options.waitReady || WaitAnswering()) return;
      Stop();
    }
    throw std::runtime_error("server did not start:\n" + Stderr());
  }
  ~ServerProcess() {
    Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::vector<std::string> StderrLines() const { return Lines(Stderr()); }
  std::vector<std::string> StdoutLines() const { return Lines(Stdout()); }

  // Lines after the date and time ("INFO request method=GET ..."), those of the logger's format.
  std::vector<std::string> LogRecords() const {
    std::vector<std::string> out;
    for (auto& l : StderrLines())
      if (l.size() > 20) out.push_back(l.substr(20));
    return out;
  }

  // Waits until stdout holds n lines; gives them all.
  std::vector<std::string> WaitStdoutLines(std::size_t n,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> lines = StdoutLines();
      if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the log holds n lines that begin (after the time) with prefix; gives all such.
  std::vector<std::string> WaitRecords(const std::string& prefix, std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> hits;
      for (auto& r : LogRecords())
        if (r.rfind(prefix, 0) == 0) hits.push_back(r);
      if (hits.size() >= n || std::chrono::steady_clock::now() > deadline) return hits;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the server answers HTTP on its port. The probe is the server's own answer to
  // OPTIONS *, which writes no log line, so the tests that read the log see only their requests.
  void WaitListening() {
    if (!WaitAnswering()) throw std::runtime_error("server did not answer on port " + std::to_string(port_));
  }

  // Waits for the process to end on its own; its exit status, or -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 protected:
  int port_ = -1;
  pid_t pid_ = -1;
  std::string dir_;

 private:
  void Spawn(SpawnOptions& options) {
    bool hasListenFds = false, hasListenPid = false;
    for (auto& e : options.env) {
      hasListenFds = hasListenFds || e.rfind("LISTEN_FDS=", 0) == 0;
      hasListenPid = hasListenPid || e.rfind("LISTEN_PID=", 0) == 0;
    }
    if (options.handOver >= 0 && !hasListenFds) options.env.push_back("LISTEN_FDS=1");
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = options.stderrFd >= 0 ? options.stderrFd
                                      : ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = options.stdoutFd >= 0 ? options.stdoutFd
                                      : ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::dup2(out, 1);
      if (options.closeStreams) {
        ::close(1);
        ::close(2);
      }
      if (options.handOver >= 0) {
        if (options.handOver != 3) ::dup2(options.handOver, 3);
        else ::fcntl(3, F_SETFD, 0);
        // Only the child knows its PID before exec.
        if (!hasListenPid) options.env.push_back("LISTEN_PID=" + std::to_string(::getpid()));
      }
      // Nothing but the standard descriptors (and a handed-over one) goes to the server.
      ::close_range(options.handOver >= 0 ? 4 : 3, ~0U, 0);
      if (options.maxOpenFiles) {
        rlimit rl{options.maxOpenFiles, options.maxOpenFiles};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (options.maxAddressSpace) {
        rlimit rl{options.maxAddressSpace, options.maxAddressSpace};
        ::setrlimit(RLIMIT_AS, &rl);
      }
      std::vector<std::string> all;
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PORT=", 5) != 0) all.emplace_back(*e);
      for (auto& e : options.env)
        if (e.find('=') != std::string::npos) all.push_back(e);
      std::vector<char*> envp;
      for (auto& e : all) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{options.binary.data()};
      for (auto& a : options.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(options.binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }

  // True once the server answers with a status line; false when the process ended first (it
  // could not bind its port, say; it is then reaped) or after 20 seconds.
  bool WaitAnswering() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string answer = Exchange(port_, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (answer.rfind("HTTP/1.1 ", 0) == 0) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// A test suite whose tests share one server: for tests that only send requests.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static int port() { return server->port(); }
  static inline ServerProcess* server = nullptr;
};

}  // namespace e2e
