// qm_bare_loop: the floor any HTTP server on this kernel stands on. An epoll loop per CPU that
// answers every request with an answer captured beforehand from quillmoor, and does nothing else:
// no parsing beyond picking the answer by the request line's path, no logging, no time limits.
// A yardstick for bench/run.sh, not a server.
//
//   qm_bare_loop PORT [--mode=MODE] PATH=FILE...
//
// FILE holds the whole answer, head and body, as quillmoor sent it. A request for a path not
// given gets the first answer. Each loop is kept to one CPU of the process's affinity set and
// listens on its own SO_REUSEPORT socket.
//
// MODE says how the answer goes out, so that the kernel's ways of sending a large body can be
// compared with no HTTP work around them (the head is everything up to the blank line):
//   send          one send(2) of the whole answer from memory (the default, the yardstick)
//   writev        one writev(2): the head, and the body from a separate buffer
//   sendfile      send of the head with MSG_MORE, then sendfile(2) of the body from a regular file
//   sendfile-mem  the same from a sealed memfd
//   cork          TCP_CORK on, send of the head, sendfile from the regular file, TCP_CORK off
//   splice        send of the head with MSG_MORE, then the body tee(2)d from a pipe that holds it
//                 into a pipe of the connection's loop and spliced from there into the socket
//   zerocopy      one sendmsg(2) of head and body with MSG_ZEROCOPY (SO_ZEROCOPY on every
//                 socket); the completions are read from the error queue when epoll reports it
// A send that the socket does not take whole is finished from memory when it can write again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class Mode { Send, Writev, Sendfile, SendfileMem, Cork, Splice, Zerocopy };

struct Answer {
  std::string path;
  std::string bytes;     // head and body
  std::size_t head = 0;  // length of the head, blank line included
  int file = -1;         // the body in a regular file (sendfile, cork)
  int memfile = -1;      // the body in a sealed memfd (sendfile-mem)
  int pipeRead = -1;     // a pipe that holds the body (splice); only ever tee(2)d from
};

struct Conn {
  const Answer* pending = nullptr;  // an answer the socket has not taken whole
  std::size_t sent = 0;
};

Mode mode = Mode::Send;
std::vector<Answer> answers;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int BodyFile(const Answer& a, const std::string& dir, std::size_t i) {
  std::string name = dir + "/body" + std::to_string(i);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("open body file");
  std::string_view body = std::string_view(a.bytes).substr(a.head);
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) Die("write body file");
  ::unlink(name.c_str());
  return fd;
}

int BodyMemfd(const Answer& a) {
  int fd = ::memfd_create("body", MFD_ALLOW_SEALING);
  if (fd < 0) Die("memfd_create");
  std::string_view body = std::string_view(a.bytes).substr(a.head);
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) Die("write memfd");
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// -1 when the body is larger than a pipe may be made (/proc/sys/fs/pipe-max-size): that answer
// goes by send.
int BodyPipe(const Answer& a) {
  int p[2];
  if (::pipe2(p, O_NONBLOCK) != 0) Die("pipe");
  std::string_view body = std::string_view(a.bytes).substr(a.head);
  if (::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(body.size())) < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (::write(p[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) Die("write pipe");
  return p[0];
}

const Answer& Pick(std::string_view request) {
  // "GET /path HTTP/1.1": the path between the first two blanks.
  std::size_t a = request.find(' ');
  std::size_t b = a == std::string_view::npos ? a : request.find(' ', a + 1);
  if (b != std::string_view::npos) {
    std::string_view path = request.substr(a + 1, b - a - 1);
    for (const Answer& ans : answers)
      if (ans.path == path) return ans;
  }
  return answers.front();
}

// Sends what is left of c's answer from memory. False when the connection is gone.
bool Finish(int fd, Conn& c) {
  while (c.pending) {
    ssize_t n = ::send(fd, c.pending->bytes.data() + c.sent, c.pending->bytes.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.sent += static_cast<std::size_t>(n);
    if (c.sent == c.pending->bytes.size()) c.pending = nullptr;
  }
  return true;
}

// Sends one answer the way the mode says. Gives the bytes taken, or -1 with errno.
ssize_t SendAnswer(int fd, const Answer& a, int pipeIn, int pipeOut) {
  const std::size_t bodyLen = a.bytes.size() - a.head;
  switch (bodyLen == 0 || (mode == Mode::Splice && a.pipeRead < 0) ? Mode::Send : mode) {
    case Mode::Send: return ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
    case Mode::Writev:
    case Mode::Zerocopy: {
      iovec iov[2] = {{const_cast<char*>(a.bytes.data()), a.head},
                      {const_cast<char*>(a.bytes.data() + a.head), bodyLen}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      return ::sendmsg(fd, &msg, MSG_NOSIGNAL | (mode == Mode::Zerocopy ? MSG_ZEROCOPY : 0));
    }
    case Mode::Sendfile:
    case Mode::SendfileMem:
    case Mode::Cork:
    case Mode::Splice: {
      const bool cork = mode == Mode::Cork;
      int on = 1, off = 0;
      if (cork) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      ssize_t h = ::send(fd, a.bytes.data(), a.head, MSG_NOSIGNAL | (cork ? 0 : MSG_MORE));
      if (h < static_cast<ssize_t>(a.head)) {
        if (cork) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        return h;
      }
      ssize_t b;
      if (mode == Mode::Splice) {
        ssize_t t = ::tee(a.pipeRead, pipeOut, bodyLen, SPLICE_F_NONBLOCK);
        if (t < 0) return h;
        b = ::splice(pipeIn, nullptr, fd, nullptr, static_cast<std::size_t>(t), SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        // Whatever the socket did not take is dropped from the loop's pipe; Finish sends it.
        if (b < t) {
          char sink[65536];
          while (::read(pipeIn, sink, sizeof sink) > 0) {
          }
        }
      } else {
        off_t offset = 0;
        b = ::sendfile(fd, mode == Mode::SendfileMem ? a.memfile : a.file, &offset, bodyLen);
      }
      if (cork) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      return b < 0 ? h : h + b;
    }
  }
  return -1;
}

// Reads the zerocopy completions off fd's error queue (the bodies never change, so nothing waits
// for them). True when that was all the error epoll reported.
bool DrainCompletions(int fd) {
  char control[128];
  for (;;) {
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void Loop(int port, int cpu) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(lfd, 4096) != 0) Die("listen");
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

  int pipeFds[2] = {-1, -1};
  if (mode == Mode::Splice) {
    if (::pipe2(pipeFds, O_NONBLOCK) != 0) Die("pipe");
    std::size_t largest = 0;
    for (const Answer& a : answers) largest = std::max(largest, a.bytes.size());
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(largest));
  }

  std::vector<Conn> conns;
  std::vector<char> buf(64 * 1024);
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (mode == Mode::Zerocopy) ::setsockopt(c, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one);
          if (static_cast<std::size_t>(c) >= conns.size()) conns.resize(static_cast<std::size_t>(c) + 1024);
          conns[static_cast<std::size_t>(c)] = Conn{};
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      Conn& c = conns[static_cast<std::size_t>(fd)];
      if (mode == Mode::Zerocopy && (events[i].events & EPOLLERR) && DrainCompletions(fd))
        events[i].events &= ~static_cast<std::uint32_t>(EPOLLERR);
      bool alive = (events[i].events & (EPOLLERR | EPOLLHUP)) == 0 && Finish(fd, c);
      while (alive && !c.pending && (events[i].events & EPOLLIN)) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          alive = false;
          break;
        }
        if (r < 0) break;
        // One answer per request the read holds (wrk sends one at a time; a pipelining client
        // gets as many answers as blank lines ended requests).
        std::string_view got(buf.data(), static_cast<std::size_t>(r));
        std::size_t at = 0;
        for (;;) {
          std::size_t end = got.find("\r\n\r\n", at);
          if (end == std::string_view::npos) break;
          const Answer& a = Pick(got.substr(at));
          ssize_t s = SendAnswer(fd, a, pipeFds[0], pipeFds[1]);
          if (s < 0 && errno != EAGAIN) {
            alive = false;
            break;
          }
          std::size_t taken = s < 0 ? 0 : static_cast<std::size_t>(s);
          if (taken < a.bytes.size()) {
            c.pending = &a;
            c.sent = taken;
            if (!Finish(fd, c)) alive = false;
            if (c.pending) break;
          }
          at = end + 4;
        }
        // A short read has emptied the socket: the next data brings an edge.
        if (static_cast<std::size_t>(r) < buf.size()) break;
      }
      if (!alive) ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT [--mode=send|writev|sendfile|sendfile-mem|cork|splice|zerocopy] PATH=FILE...\n",
                 argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--mode=")) {
      std::string_view m = arg.substr(7);
      if (m == "send") mode = Mode::Send;
      else if (m == "writev") mode = Mode::Writev;
      else if (m == "sendfile") mode = Mode::Sendfile;
      else if (m == "sendfile-mem") mode = Mode::SendfileMem;
      else if (m == "cork") mode = Mode::Cork;
      else if (m == "splice") mode = Mode::Splice;
      else if (m == "zerocopy") mode = Mode::Zerocopy;
      else {
        std::fprintf(stderr, "unknown mode %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "want PATH=FILE, got %s\n", argv[i]);
      return 2;
    }
    Answer a;
    a.path = std::string(arg.substr(0, eq));
    std::ifstream in(std::string(arg.substr(eq + 1)), std::ios::binary);
    a.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::size_t blank = a.bytes.find("\r\n\r\n");
    if (!in.good() && !in.eof()) Die("read answer");
    if (blank == std::string::npos) {
      std::fprintf(stderr, "%s: no head in the answer\n", argv[i]);
      return 2;
    }
    a.head = blank + 4;
    answers.push_back(std::move(a));
  }
  if (answers.empty()) {
    std::fprintf(stderr, "no answers given\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Answer& a = answers[i];
    if (a.bytes.size() == a.head) continue;
    if (mode == Mode::Sendfile || mode == Mode::Cork) a.file = BodyFile(a, tmp ? tmp : "/tmp", i);
    if (mode == Mode::SendfileMem) a.memfile = BodyMemfd(a);
    if (mode == Mode::Splice) a.pipeRead = BodyPipe(a);
  }
  std::signal(SIGPIPE, SIG_IGN);

  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  // Kept to their CPUs only when the process was given fewer than the machine has, as quillmoor's
  // loops are.
  const bool pin = static_cast<long>(cpus.size()) < ::sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::thread> loops;
  for (int c : cpus) loops.emplace_back(Loop, port, pin ? c : -1);
  for (std::thread& t : loops) t.join();
}
