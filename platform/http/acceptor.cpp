// The listening socket and the acceptor's loop (see acceptor.h).
//
//   OpenListener, DescribeListener  the socket and the address it is named by
//   Acceptor::Run                   signals blocked for a signalfd, the loops, the turns
//   Acceptor::AcceptAll             accepting in batches, the back-off after a temporary failure
//   Acceptor::OnSignal              the graceful stop, which ends when every loop has drained

#include "platform/http/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/http/address.h"
#include "platform/http/loop.h"
#include "platform/http/server.h"
#include "platform/http/session.h"
#include "platform/log/log.h"

namespace platform::http {

namespace {

// The back-off after a temporary failure to accept doubles from the first to the longest.
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

std::string DurationText(std::chrono::nanoseconds d) {
  std::string s;
  log::AppendDuration(s, d);
  return s;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
  }
}

bool TemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case ECONNRESET:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

bool MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class Acceptor {
 public:
  Acceptor(const Server& server, int listenFd, const std::string& bound)
      : server_(server), sessions_(server), loop_(server.options().limits), listenFd_(listenFd), bound_(bound) {}
  ~Acceptor() {
    for (int fd : {listenFd_, signalFd_, retryFd_})
      if (fd >= 0) ::close(fd);
  }

  Error Run();

 private:
  // A registration of the acceptor's loop, calling one of its members.
  struct Hook final : Watcher {
    Hook(Acceptor* a, void (Acceptor::*fn)()) : acceptor(a), fn(fn) {}
    void OnEvent(std::uint32_t) override { (acceptor->*fn)(); }
    Acceptor* acceptor;
    void (Acceptor::*fn)();
  };

  void AcceptAll();
  void OnListenReady() {
    if (!backingOff_) AcceptAll();
  }
  void OnRetry() {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(retryFd_, &expirations, sizeof expirations);
    backingOff_ = false;
    AcceptAll();
  }
  void OnSignal();
  void Fail(Error e) {
    failure_ = std::move(e);
    loop_.Quit();
  }

  const Server& server_;
  const Sessions sessions_;
  Loop loop_;
  int listenFd_;
  int signalFd_ = -1;
  int retryFd_ = -1;
  const std::string bound_;
  sigset_t stopSignals_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
  std::size_t loopsLeft_ = 0;  // still draining after a stop
  std::chrono::milliseconds backoff_{0};
  bool backingOff_ = false;
  bool stopping_ = false;
  Error failure_;
  Hook listenHook_{this, &Acceptor::OnListenReady};
  Hook signalHook_{this, &Acceptor::OnSignal};
  Hook retryHook_{this, &Acceptor::OnRetry};
};

Error Acceptor::Run() {
  // The stop signals are read from a signalfd, so no thread may take them the usual way: blocked
  // here before the loops start, they are blocked on every loop thread too. Their action is the
  // default one, which takes effect again once they are unblocked after the first.
  sigemptyset(&stopSignals_);
  sigaddset(&stopSignals_, SIGTERM);
  sigaddset(&stopSignals_, SIGINT);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stopSignals_, &before);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGINT, &dfl, nullptr);
  signalFd_ = ::signalfd(-1, &stopSignals_, SFD_NONBLOCK | SFD_CLOEXEC);
  retryFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

  if (!loop_.Ready()) {
    failure_ = Error::New(std::string("cannot create an event loop: ") + std::strerror(loop_.setupError()));
  } else if (Error e = StartLoops(server_.options().limits, server_.options().threads, sessions_,
                                  server_.options().counts.get(), &loops_)) {
    failure_ = std::move(e);
  } else if (signalFd_ < 0 || retryFd_ < 0 || !loop_.Watch(listenFd_, EPOLLIN | EPOLLET, &listenHook_) ||
             !loop_.Watch(signalFd_, EPOLLIN, &signalHook_) || !loop_.Watch(retryFd_, EPOLLIN, &retryHook_)) {
    failure_ = Error::New("accept on " + bound_ + " failed: " + std::strerror(errno));
  } else {
    AcceptAll();
    if (!failure_) loop_.Run();
  }

  for (auto& loop : loops_) loop->Quit();
  for (auto& loop : loops_) loop->Join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (stopping_) return {};
  return failure_ ? failure_ : Error::New("accepting on " + bound_ + " stopped");
}

// Takes every connection that is waiting; the listening socket is edge-triggered, so the next
// one brings an event of its own.
void Acceptor::AcceptAll() {
  if (stopping_) return;
  for (;;) {
    Accepted a{};
    a.peerLen = sizeof a.peer;
    a.fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&a.peer), &a.peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a.fd >= 0) {
      backoff_ = std::chrono::milliseconds(0);
      loops_[next_]->Hand(a);
      next_ = (next_ + 1) % loops_.size();
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == ECONNABORTED || err == EINTR) continue;
    if (TemporaryAcceptError(err)) {
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
      log::Raw("accept on " + bound_ + " failed: " + std::strerror(err) + "; trying again in " +
               DurationText(backoff_));
      itimerspec when{};
      when.it_value.tv_sec = backoff_.count() / 1000;
      when.it_value.tv_nsec = (backoff_.count() % 1000) * 1000000;
      ::timerfd_settime(retryFd_, 0, &when, nullptr);
      backingOff_ = true;
      return;
    }
    return Fail(Error::New("accept on " + bound_ + " failed: " + std::strerror(err)));
  }
}

void Acceptor::OnSignal() {
  signalfd_siginfo info{};
  if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info) || stopping_) return;
  stopping_ = true;
  // Back to the default action: a second signal ends the process at once.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals_, nullptr);
  log::Info("Server stopping", {log::String("signal", SignalName(static_cast<int>(info.ssi_signo)))});
  ::close(listenFd_);
  listenFd_ = -1;
  const itimerspec never{};
  ::timerfd_settime(retryFd_, 0, &never, nullptr);
  loopsLeft_ = loops_.size();
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->Post([this, l] {
      l->Drain([this] {
        loop_.Post([this] {
          if (--loopsLeft_ == 0) loop_.Quit();
        });
      });
    });
  }
}

}  // namespace

Error OpenListener(int port, const std::string& addr, int* fd, std::string* bound) {
  const std::string portText = std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = sizeof(sockaddr_in6);
  int s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s >= 0) {
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    *bound = "[::]:" + portText;
  } else {
    // No IPv6 on this host: every IPv4 address instead.
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return Error::New("cannot listen on " + addr + ": no socket: " + std::strerror(errno));
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
    *bound = "0.0.0.0:" + portText;
  }
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Error failed;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    failed = Error::New("cannot listen on " + addr + ": " + std::strerror(errno));
  else if (::listen(s, SOMAXCONN) != 0)
    failed = Error::New("cannot listen on " + addr + ": listen() failed: " + std::strerror(errno));
  if (failed) {
    ::close(s);
    return failed;
  }
  MakeNonBlocking(s);
  *fd = s;
  return {};
}

Error DescribeListener(int fd, std::string* bound) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !MakeNonBlocking(fd))
    return Error::New("cannot serve descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
  *bound = AddressText(reinterpret_cast<const sockaddr*>(&ss), true);
  return {};
}

Error AcceptAndServe(const Server& server, int listenFd, const std::string& bound) {
  return Acceptor(server, listenFd, bound).Run();
}

}  // namespace platform::http
