// A listening socket handed over the way systemd hands it (descriptor 3, LISTEN_FDS,
// LISTEN_PID): good and bad hand-overs, systemd's own tool, and restarts under load that hand
// one socket from server to server.

#include <sys/un.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/restart_load.h"

namespace {

// Starts the server with a socket on descriptor 3 and judges the result by its log, its HTTP
// answers and its exit status. The helpers make the sockets, and those for TCP also report the
// port the kernel chose. The harness copies the descriptor into the child and sets LISTEN_FDS and
// LISTEN_PID unless a case sets them itself. The test keeps its own copy in an Fd, declared before
// the server and therefore closed only after the server has been stopped.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bind asks for port 0, so the kernel picks a free one and getsockname reads it back.
// SOCK_CLOEXEC keeps this descriptor number out of the server, while the copy the harness makes
// with dup2 lacks the flag and survives the exec.
int Tcp(bool listening, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, SOMAXCONN);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Wildcard6(int* port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Turning IPV6_V6ONLY off lets the socket take IPv4 as well, which is needed because Request
  // connects to 127.0.0.1.
  int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, SOMAXCONN);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

// Passing only the family as the address makes Linux choose the name, so no socket file is left to
// remove.
int UnixListening() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t));  // an autobound abstract name
  ::listen(fd, 16);
  return fd;
}

// "INFO Server started " is 20 characters long, so the result begins at "addr=". Without such a
// line the result is empty, which BadHandOvers uses to check that a refused server logged no
// start.
std::string StartedAddr(const e2e::ServerProcess& server) {
  for (auto& r : server.LogRecords())
    if (r.rfind("INFO Server started ", 0) == 0) return r.substr(20);
  return "";
}

TEST(SocketActivation, ServesTheHandedOverSocketAndBindsNothing) {
  struct Case {
    const char* name;
    bool wildcard;
  };
  for (const Case& c : {Case{"one address", false}, Case{"every address", true}}) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Fd held{c.wildcard ? Wildcard6(&port) : Tcp(true, &port)};
    // PORT names a port that is taken: binding it would fail.
    int takenPort = 0;
    Fd taken{Tcp(true, &takenPort)};
    // Because env names PORT, the harness does not choose a port and server.port() stays -1; the
    // request below has to use the port of the held socket. The constructor returns only once the
    // start line is logged, so StartedAddr can be read at once.
    e2e::ServerProcess server(e2e::SpawnOptions{QM_BINARY, {"PORT=" + std::to_string(takenPort)}, 0, true, held.fd});
    EXPECT_EQ(StartedAddr(server),
              "addr=" + (c.wildcard ? std::string(":") : std::string("127.0.0.1:")) + std::to_string(port));
    auto r = e2e::Request(port, "GET", "/robots.txt");
    EXPECT_EQ(r.status, 200);
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
  }
}

TEST(SocketActivation, BadHandOvers) {
  enum Kind { kListening, kUdp, kNotListening, kUnix, kFile };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> env;
    const char* error;  // the refusal; empty when the variables are ignored and PORT is bound
  };
  const std::vector<Case> cases = {
      {"variables of another process", kListening, {"LISTEN_PID=1"}, ""},
      {"two sockets",
       kListening,
       {"LISTEN_FDS=2"},
       "socket activation: LISTEN_FDS=2: exactly one listening socket expected"},
      {"no socket",
       kListening,
       {"LISTEN_FDS=0"},
       "socket activation: LISTEN_FDS=0: exactly one listening socket expected"},
      {"a process ID that is none",
       kListening,
       {"LISTEN_PID=x1"},
       "socket activation: LISTEN_PID=x1: not a process ID"},
      {"UDP", kUdp, {}, "socket activation: descriptor 3: not a TCP socket"},
      {"a stream socket of another family", kUnix, {}, "socket activation: descriptor 3: not a TCP socket"},
      {"TCP, not listening", kNotListening, {}, "socket activation: descriptor 3: a TCP socket that is not listening"},
      {"a file", kFile, {}, "socket activation: descriptor 3: not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int heldPort = 0;
    Fd fd;
    switch (c.kind) {
      case kListening: fd.fd = Tcp(true, &heldPort); break;
      case kNotListening: fd.fd = Tcp(false, &heldPort); break;
      case kUdp: fd.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); break;
      case kUnix: fd.fd = UnixListening(); break;
      case kFile: fd.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); break;
    }
    // A negative descriptor means "no hand-over" to the harness, which would then start an
    // ordinary server and test nothing of this case.
    ASSERT_GE(fd.fd, 0);
    // A refused server logs no start line, so waiting for readiness would end in an exception. No
    // case names PORT, so the harness picks a free one, and port() is where the server listens
    // when it ignores the variables.
    e2e::ServerProcess server(e2e::SpawnOptions{QM_BINARY, c.env, 0, false, fd.fd});
    const int port = server.port();
    if (*c.error == '\0') {
      server.WaitListening();
      EXPECT_EQ(StartedAddr(server), "addr=:" + std::to_string(port));
      EXPECT_EQ(e2e::Request(port, "GET", "/robots.txt").status, 200);
      continue;
    }
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 1);
    auto records = server.LogRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), std::string("ERROR Server failed to start error=\"") + c.error + "\"");
    EXPECT_EQ(StartedAddr(server), "");
  }
}

// systemd's tool for starting a socket-activated service by hand: it listens, and on the first
// connection starts the server with the socket.
TEST(SocketActivation, SystemdSocketActivate) {
  const std::string tool = "/usr/bin/systemd-socket-activate";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " missing (scripts/setup.sh --test installs it)";
  const int port = e2e::FreePort();
  // The bare "PORT" removes any inherited PORT and stops the harness from adding one, so the
  // address can come only from the socket.
  e2e::SpawnOptions o{tool, {"PORT"}, 0, false};
  o.args = {"-l", "127.0.0.1:" + std::to_string(port), QM_BINARY};
  e2e::ServerProcess server(o);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int fd = -1;
  // The tool may not be listening yet, so connecting is retried. The connection that succeeds is
  // kept for the request, since it is the one that makes the tool start the server.
  while ((fd = e2e::Connect(port)) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::SendAll(fd, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  auto rs = e2e::ParseResponses(e2e::ReadUntilClose(fd));
  ::close(fd);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(StartedAddr(server), "addr=127.0.0.1:" + std::to_string(port));
  ::kill(server.pid(), SIGTERM);
  // The tool replaces itself with the server by exec, so the PID the harness holds now belongs to
  // the server, and this is the server's own exit status.
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(20)), 0);
}

// One socket, handed to a new server before the old one gets SIGTERM, again and again, under a
// steady load of pages, fragments and the script file: no request fails or is cut.
TEST(SocketActivation, RestartsUnderLoadLoseNothing) {
  e2e::RestartOptions o;
  o.binary = QM_BINARY;
  o.restarts = 4;
  o.clientThreads = 3;
  o.between = std::chrono::milliseconds(200);
  e2e::RestartResult r = e2e::RunRestarts(o);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.restartsDone, o.restarts);
  // Without at least one good answer, zero failures would prove nothing.
  EXPECT_GT(r.ok, 0);
  EXPECT_EQ(r.failed, 0) << r.counts;
  EXPECT_EQ(r.exitStatuses, std::vector<int>(o.restarts, 0));
}

}  // namespace
