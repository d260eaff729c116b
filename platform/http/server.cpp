// The event loops. Each loop thread owns its connections outright: nothing here is shared
// between loops but the read-only handler tree, so no lock is taken on the way of a request.
//
// Connections are driven reactor-style: wait until the socket is readable, then recv into the
// connection's buffer until EAGAIN, answer, and sendmsg the answers directly; only a socket
// that cannot take the whole answer waits for writability. A connection that waits for its next
// request therefore holds no buffer at all.
//
// Time limits use one list per kind of deadline and loop. Every deadline of one kind is "now +
// the same duration" when it is set, so appending keeps each list sorted, and a periodic tick
// only looks at the heads.

#include "platform/http/server.h"

#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/conn.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxIov = 64;
// How long a closing connection keeps reading (and dropping) what the peer still sends, so the
// peer sees our last answer rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

std::string DurationText(std::chrono::nanoseconds d) {
  std::string s;
  log::AppendDuration(s, d);
  return s;
}

class Session;

enum class Wait { None, Read, Idle, Write, Linger };

struct DeadlineList {
  Session* head = nullptr;
  Session* tail = nullptr;
};

struct Loop {
  Loop(const Server& server, const ConnLimits& limits) : server(server), limits(limits), tick(ctx) {}

  const Server& server;
  ConnLimits limits;
  asio::io_context ctx{1};
  asio::steady_timer tick;
  DeadlineList lists[5];
  std::thread thread;

  std::chrono::nanoseconds Duration(Wait w) const {
    switch (w) {
      case Wait::Read: return server.options().readTimeout;
      case Wait::Write: return server.options().writeTimeout;
      case Wait::Idle: return server.options().idleTimeout;
      case Wait::Linger: return kLinger;
      case Wait::None: break;
    }
    return {};
  }
  void StartTicking();
  void Tick();
};

class Session {
 public:
  Session(Loop& loop, tcp::socket socket) : loop_(loop), socket_(std::move(socket)), conn_(*loop.server.options().handler, loop.limits) {}

  void Start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(socket_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      conn_.SetPeer(reinterpret_cast<sockaddr*>(&peer), len);
    Drive();
  }

  void Expire() { Close(); }

  // Deadline list membership.
  Session* prev = nullptr;
  Session* next = nullptr;
  Wait wait_ = Wait::None;
  Clock::time_point deadline;

 private:
  void Drive() {
    for (;;) {
      if (conn_.HasOutput()) {
        if (!WriteSome()) return;
        continue;
      }
      if (conn_.CloseAfterOutput()) return Linger();
      if (conn_.HasPendingInput()) {
        conn_.Resume();
        if (conn_.HasOutput()) continue;
      }
      std::span<char> space = conn_.ReadSpace();
      if (space.empty()) return Close();
      ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
      if (n > 0) {
        bool before = conn_.InRequest();
        std::uint64_t answered = conn_.Answered();
        conn_.Received(static_cast<std::size_t>(n));
        if (conn_.InRequest() && (!before || conn_.Answered() != answered || wait_ != Wait::Read))
          Arm(Wait::Read);
        continue;
      }
      if (n == 0) {
        conn_.ReceivedEof();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        conn_.Trim();
        if (!conn_.InRequest()) Arm(Wait::Idle);
        else if (wait_ != Wait::Read) Arm(Wait::Read);
        return WaitFor(tcp::socket::wait_read);
      }
      return Close();
    }
  }

  // Sends what it can; false when the loop must wait (for writability, or because it closed).
  bool WriteSome() {
    iovec iov[kMaxIov];
    for (;;) {
      std::size_t count = conn_.Output(iov, kMaxIov);
      if (count == 0) return true;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        conn_.Consumed(static_cast<std::size_t>(n));
        if (!conn_.HasOutput()) {
          if (wait_ == Wait::Write) Disarm();
          return true;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_ != Wait::Write) Arm(Wait::Write);
        WaitFor(tcp::socket::wait_write);
        return false;
      }
      Close();
      return false;
    }
  }

  void WaitFor(tcp::socket::wait_type type) {
    ++pendingOps_;
    socket_.async_wait(type, [this](const boost::system::error_code& ec) {
      --pendingOps_;
      if (closed_) return MaybeDelete();
      if (ec) return Close();
      if (lingering_) return DrainLinger();
      Drive();
    });
  }

  // Half-closes and reads until the peer closes too (or the linger time ends), dropping input.
  void Linger() {
    if (!lingering_) {
      lingering_ = true;
      conn_.Trim();
      ::shutdown(socket_.native_handle(), SHUT_WR);
      Arm(Wait::Linger);
    }
    DrainLinger();
  }

  void DrainLinger() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitFor(tcp::socket::wait_read);
      return Close();
    }
  }

  void Arm(Wait w);
  void Disarm();

  void Close() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    boost::system::error_code ec;
    socket_.close(ec);
    MaybeDelete();
  }

  void MaybeDelete() {
    if (closed_ && pendingOps_ == 0) delete this;
  }

  Loop& loop_;
  tcp::socket socket_;
  Conn conn_;
  int pendingOps_ = 0;
  bool closed_ = false;
  bool lingering_ = false;
};

void Session::Arm(Wait w) {
  Disarm();
  wait_ = w;
  deadline = Clock::now() + loop_.Duration(w);
  DeadlineList& l = loop_.lists[static_cast<int>(w)];
  prev = l.tail;
  next = nullptr;
  if (l.tail) l.tail->next = this; else l.head = this;
  l.tail = this;
}

void Session::Disarm() {
  if (wait_ == Wait::None) return;
  DeadlineList& l = loop_.lists[static_cast<int>(wait_)];
  if (prev) prev->next = next; else l.head = next;
  if (next) next->prev = prev; else l.tail = prev;
  prev = next = nullptr;
  wait_ = Wait::None;
}

void Loop::StartTicking() {
  auto shortest = std::min({server.options().readTimeout, server.options().writeTimeout,
                            server.options().idleTimeout, std::chrono::nanoseconds(kLinger)});
  auto period = std::clamp<std::chrono::nanoseconds>(shortest / 20, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(250));
  tick.expires_after(period);
  tick.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    Tick();
    StartTicking();
  });
}

void Loop::Tick() {
  auto now = Clock::now();
  for (DeadlineList& l : lists) {
    while (l.head && l.head->deadline <= now) l.head->Expire();
  }
}

// One loop per core this process may run on: under taskset or a cgroup's cpuset that is fewer
// than the machine has, and more loops than cores only take turns on them.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case EAGAIN:
    case ETIMEDOUT: case ECONNRESET: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}
Server::~Server() = default;

Error Server::ListenAndServe() {
  const std::string& addr = options_.addr;
  std::string portText = addr.substr(addr.rfind(':') + 1);
  std::int64_t port = 0;
  bool numeric = !portText.empty();
  try {
    std::size_t used = 0;
    port = std::stoll(portText, &used);
    numeric = numeric && used == portText.size();
  } catch (...) {
    numeric = false;
  }
  if (!numeric || port < 1 || port > 65535)
    return Error::New("listen tcp " + addr + ": address " + portText + ": invalid port");

  asio::io_context acceptCtx{1};
  tcp::acceptor acceptor(acceptCtx);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    // No IPv6 on this host: every IPv4 address instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error::New("listen tcp " + addr + ": socket: " + ErrnoText(ec.value()));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error::New("listen tcp " + addr + ": bind: " + ErrnoText(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("listen tcp " + addr + ": listen: " + ErrnoText(ec.value()));
  std::string bound = endpoint.address().is_v6() ? "[::]:" + portText : "0.0.0.0:" + portText;

  unsigned threads = options_.threads ? options_.threads : UsableCores();
  ConnLimits limits;
  limits.maxHeaderBytes = options_.maxHeaderBytes;
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(*this, limits));
  for (auto& loop : loops) {
    Loop* l = loop.get();
    l->StartTicking();
    l->thread = std::thread([l] {
      auto guard = asio::make_work_guard(l->ctx);
      l->ctx.run();
    });
  }

  Error failure;
  std::size_t next = 0;
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer retry(acceptCtx);
  std::function<void()> acceptOne = [&] {
    Loop& target = *loops[next];
    acceptor.async_accept(target.ctx, [&, lp = &target](const boost::system::error_code& aec, tcp::socket socket) {
      if (!aec) {
        backoff = std::chrono::milliseconds(0);
        next = (next + 1) % loops.size();
        asio::post(lp->ctx, [lp, s = std::move(socket)]() mutable { (new Session(*lp, std::move(s)))->Start(); });
        return acceptOne();
      }
      if (aec.value() == ECONNABORTED) return acceptOne();
      if (TemporaryAcceptError(aec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::Raw("http: Accept error: accept tcp " + bound + ": accept4: " + ErrnoText(aec.value()) + "; retrying in " +
                 DurationText(backoff));
        retry.expires_after(backoff);
        retry.async_wait([&](const boost::system::error_code&) { acceptOne(); });
        return;
      }
      failure = Error::New("accept tcp " + bound + ": accept4: " + ErrnoText(aec.value()));
    });
  };
  acceptOne();
  acceptCtx.run();

  for (auto& loop : loops) loop->ctx.stop();
  for (auto& loop : loops) loop->thread.join();
  return failure ? failure : Error::New("accept tcp " + bound + ": use of closed network connection");
}

}  // namespace platform::http
