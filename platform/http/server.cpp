// The event loops. Each loop thread owns its connections outright: nothing here is shared
// between loops but the read-only handler tree, so no lock is taken on the way of a request.
//
// Each loop is a thread of its own around one epoll instance. A connection's socket is
// registered once, edge-triggered, for input, output and the peer's half-close, and never
// modified afterwards: an event only says "look again". The connection then reads until the
// socket has nothing more, answers, and writes the answers straight away; only a socket that
// cannot take the whole answer waits for writability. A read that fills less than its space has
// emptied the socket, so no read is spent on learning EAGAIN, and a wait costs no system call.
// A connection that waits for its next request holds no buffer, only its record here.
//
// Time limits use one list per kind of deadline and loop. A deadline is counted from the time of
// the loop's turn in which it is set (the clock is read once per turn), with the same duration
// for every deadline of one kind, so appending keeps each list sorted, and a periodic tick (the
// epoll_wait time-out) only looks at the heads. The one deadline set earlier than its wait, a
// request's read deadline taken up again after its answer was written, is put in its place.
// A request's read limit runs from its first byte (a connection's first request: from accept)
// to the end of its body; its answers' write limit runs from the turn that read its header (for
// requests held back while earlier answers were written: from the turn that takes them up).
//
// The listening socket stays with the calling thread, in an Asio context of its own; it accepts
// in batches and hands each socket, round-robin, to a loop through that loop's queue and eventfd,
// the way work is posted to a loop too.
//
// SIGTERM or SIGINT stops the server: the accepting thread closes the listening socket and tells
// every loop. A loop then lets each connection finish what it was given (answers being written,
// requests buffered or being read, under the usual time limits) and closes idle connections the
// way it closes any connection, with a half-close; once a loop's last connection is gone it
// says so, and when all have, serving ends without an error.

#include "platform/http/server.h"

#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/conn.h"
#include "platform/http/header_budget.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxIov = 64;
constexpr int kMaxEvents = 256;
// How long a closing connection keeps reading (and dropping) what the peer still sends, so the
// peer sees our last answer rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string DurationText(std::chrono::nanoseconds d) {
  std::string s;
  log::AppendDuration(s, d);
  return s;
}

class Session;

enum class Wait : std::uint8_t { None, Read, Idle, Write, Linger };
// One deadline list per kind of wait, None included so a wait indexes its list directly.
constexpr std::size_t kWaitKinds = static_cast<std::size_t>(Wait::Linger) + 1;

struct DeadlineList {
  Session* head = nullptr;
  Session* tail = nullptr;
};

struct Accepted {
  int fd;
  sockaddr_storage peer;
  socklen_t peerLen;
};

class Loop {
 public:
  explicit Loop(const Server& server);
  ~Loop();

  const Server& server;
  const Limits& limits;
  int epfd = -1;
  DeadlineList lists[kWaitKinds];
  // When the current turn's wait ended.
  Clock::time_point now;

  std::chrono::nanoseconds Duration(Wait w) const {
    switch (w) {
      case Wait::Read: return limits.readTimeout;
      case Wait::Write: return limits.writeTimeout;
      case Wait::Idle: return limits.idleTimeout;
      case Wait::Linger: return kLinger;
      case Wait::None: break;
    }
    return {};
  }

  // A wait of kind w that begins in this turn ends here; no limit: never.
  Clock::time_point Deadline(Wait w) const {
    const std::chrono::nanoseconds d = Duration(w);
    return d.count() > 0 ? now + d : Clock::time_point::max();
  }

  // From the accepting thread: the loop takes the socket over.
  void Hand(const Accepted& a);
  // From any thread: task runs on the loop thread.
  void Post(std::function<void()> task);
  // On the loop thread: finish every connection and take no more; drained runs on the loop
  // thread once the last one has ended.
  void BeginStop(std::function<void()> drained);
  // Whether the loop has its epoll instance and eventfd; one without them cannot start.
  bool Ready() const { return epfd >= 0 && wakeFd_ >= 0; }
  // Why it is not ready: the errno of the call that failed.
  int setupError = 0;
  // Makes the loop's thread, with a stack of kLoopStackBytes; cpu >= 0: the thread runs on that
  // CPU only. The system's refusal (too little memory or address space, too many threads) is
  // the error.
  Error Start(int cpu);
  void Stop();
  void Join() {
    if (running_thread_) pthread_join(thread_, nullptr);
    running_thread_ = false;
  }

  // A closed connection is deleted once the current batch of events is done, so no event of the
  // same batch reaches freed memory.
  void Bury(Session* s) { buried_.push_back(s); }

  // Connections alive on this loop; while stopping, the last one to end calls onDrained_.
  std::size_t sessions = 0;
  bool stopping = false;
  void SessionEnded() {
    if (--sessions == 0 && stopping && onDrained_) std::exchange(onDrained_, nullptr)();
  }

 private:
  void Run();
  void Wake();
  // Appends to one of the queues under mu_, from any thread.
  template <typename T>
  void Enqueue(std::vector<T>& queue, T item);
  void TakeHanded();
  // Closes the connections whose deadline has passed by the turn's time.
  void Tick();
  void DeleteBuried();

  int wakeFd_ = -1;
  std::mutex mu_;
  std::vector<Accepted> incoming_;              // under mu_
  std::vector<std::function<void()>> tasks_;    // under mu_
  std::vector<Accepted> taking_;
  std::vector<std::function<void()>> running_;
  std::vector<Session*> buried_;
  std::atomic<bool> stop_{false};
  pthread_t thread_{};
  bool running_thread_ = false;
  std::function<void()> onDrained_;
};

class Session {
 public:
  Session(Loop& loop, const Accepted& a)
      : loop_(loop), conn_(*loop.server.options().handler, loop.limits, &loop.server.headerBudget()), fd_(a.fd) {
    ++loop_.sessions;
    conn_.SetPeer(reinterpret_cast<const sockaddr*>(&a.peer), a.peerLen);
  }

  // The first request's read limit runs from here. Whatever the peer sent before the
  // registration is reported by it, like anything that comes later.
  void Start() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    readDeadline_ = loop_.Deadline(Wait::Read);
    Arm(Wait::Read, readDeadline_);
    drained_ = true;
    awaiting_ = Await::Input;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = this;
    if (::epoll_ctl(loop_.epfd, EPOLL_CTL_ADD, fd_, &ev) != 0) Close();
  }

  ~Session() { loop_.SessionEnded(); }

  void OnEvent(std::uint32_t events) {
    if (closed_) return;
    const bool in = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const bool out = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    // The peer's end of stream brings no further event: from now on a short read does not mean
    // the socket is empty, so reading goes on until it says end of stream.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
    if (in) drained_ = false;
    // An event for what the connection does not wait for is only noted: output becomes possible
    // after every acknowledgement, and input that comes while an answer waits for room is read
    // once the answer is out.
    if ((awaiting_ == Await::Input && in) || (awaiting_ == Await::Output && out)) {
      awaiting_ = Await::Nothing;
      if (lingering_) return DrainLinger();
      Drive();
    }
  }

  void Expire() { Close(); }

  // The server stops. A connection that writes goes on; one that waits for input looks at once
  // at what has come in, and closes if that is nothing (see WaitForInput).
  void Stop() {
    if (closed_ || stopping_) return;
    stopping_ = true;
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
    conn_.Stop(static_cast<std::size_t>(std::max(unread, 0)));
    if (lingering_ || awaiting_ != Await::Input) return;
    awaiting_ = Await::Nothing;
    Drive();
  }

  // Deadline list membership.
  Session* prev = nullptr;
  Session* next = nullptr;
  Clock::time_point deadline;

 private:
  enum class Await : std::uint8_t { Nothing, Input, Output };

  void Drive() {
    for (;;) {
      if (conn_.HasOutput()) {
        if (!WriteSome()) return;
        continue;
      }
      if (conn_.CloseAfterOutput()) return Linger();
      if (conn_.HasPendingInput()) {
        const std::uint64_t finished = conn_.Finished();
        conn_.Resume();
        Took(true, finished);
        if (conn_.HasOutput()) continue;
      }
      // While stopping, what came in since the last read is read before the connection is taken
      // for idle.
      if (drained_ && !stopping_) return WaitForInput();
      std::span<char> space = conn_.ReadSpace();
      if (space.empty()) {
        // Refused for want of room, with an answer to send first.
        if (conn_.HasOutput()) continue;
        return Close();
      }
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n > 0) {
        // A read that fills less than its space has emptied the socket: no read is spent on
        // learning EAGAIN, since the next bytes bring an event of their own.
        if (static_cast<std::size_t>(n) < space.size() && !peerDone_) drained_ = true;
        const bool held = conn_.InRequest();
        const std::uint64_t finished = conn_.Finished();
        conn_.Received(static_cast<std::size_t>(n));
        Took(held, finished);
        continue;
      }
      if (n == 0) {
        conn_.ReceivedEof();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitForInput();
      return Close();
    }
  }

  // After input was taken (held: bytes of a request were held before; finished: Finished()
  // then): a request that began in it has its read limit from this turn. A request still being
  // read keeps its limit through every further read and through the writing of its answer; the
  // first request's began at accept.
  void Took(bool held, std::uint64_t finished) {
    if (conn_.InRequest() && (held ? conn_.Finished() != finished : conn_.Finished() > 0))
      readDeadline_ = loop_.Deadline(Wait::Read);
  }

  void WaitForInput() {
    conn_.Trim();
    // Only a connection that was answered before waits for its next request under the idle
    // limit: a new one is held for its first request only as long as that may take to read.
    if (!conn_.InRequest() && (conn_.Answered() > 0 || stopping_)) {
      if (stopping_) return StopIdle();
      Arm(Wait::Idle);
    } else if (wait_ != Wait::Read || deadline != readDeadline_) {
      // A request being read (or the first one) waits under its own read deadline, which is past
      // already when its answers took that long to write: the next tick closes it then.
      Arm(Wait::Read, readDeadline_);
    }
    drained_ = true;
    awaiting_ = Await::Input;
  }

  // Sends what it can; false when the loop must wait (for writability, or because it closed).
  bool WriteSome() {
    iovec iov[kMaxIov];
    for (;;) {
      Conn::FileOutput file;
      std::size_t count = conn_.Output(iov, kMaxIov, &file);
      ssize_t n;
      if (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // A header followed by a file body: hold it back so the two leave in the same segments.
        n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (file.fd >= 0 ? MSG_MORE : 0));
      } else if (file.fd >= 0) {
        off_t offset = static_cast<off_t>(file.offset);
        n = ::sendfile(fd_, file.fd, &offset, file.len);
      } else {
        return true;
      }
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
        // Output is queued only by taking requests, in the same pass that then writes it until
        // it blocks: this turn read the headers that the write limit is counted from.
        if (wait_ != Wait::Write) Arm(Wait::Write);
        awaiting_ = Await::Output;
        return false;
      }
      Close();
      return false;
    }
  }

  // Stopping with nothing to answer. A kept-alive connection closes now. A new one that has sent
  // nothing yet gets the linger time for its first request, which its client sent, as a rule,
  // right after connecting.
  void StopIdle() {
    if (conn_.Answered() == 0 && !graced_) {
      graced_ = true;
      Arm(Wait::Linger);
      drained_ = true;
      awaiting_ = Await::Input;
      return;
    }
    Linger();
  }

  // Half-closes and reads until the peer closes too (or the linger time ends), dropping input.
  void Linger() {
    if (!lingering_) {
      lingering_ = true;
      conn_.Trim();
      ::shutdown(fd_, SHUT_WR);
      Arm(Wait::Linger);
    }
    DrainLinger();
  }

  void DrainLinger() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        awaiting_ = Await::Input;
        return;
      }
      return Close();
    }
  }

  // Into w's list, with the deadline at, or from this turn.
  void Arm(Wait w, Clock::time_point at);
  void Arm(Wait w) { Arm(w, loop_.Deadline(w)); }
  void Disarm();

  void Close() {
    if (closed_) return;
    closed_ = true;
    awaiting_ = Await::Nothing;
    Disarm();
    ::close(fd_);  // also takes it out of the epoll set
    loop_.Bury(this);
  }

  Loop& loop_;
  Conn conn_;
  int fd_;
  Wait wait_ = Wait::None;
  Await awaiting_ = Await::Nothing;
  bool closed_ = false;
  bool lingering_ = false;
  bool drained_ = false;   // the last read emptied the socket: wait for the next event
  bool peerDone_ = false;  // the peer half-closed or the socket failed: read until it says so
  bool stopping_ = false;
  bool graced_ = false;  // a new connection had its moment for a first request
  Clock::time_point readDeadline_;  // of the request being read, or the next one
};

void Session::Arm(Wait w, Clock::time_point at) {
  Disarm();
  wait_ = w;
  deadline = at;
  DeadlineList& l = loop_.lists[static_cast<int>(w)];
  Session* before = l.tail;
  while (before && before->deadline > at) before = before->prev;
  prev = before;
  next = before ? before->next : l.head;
  if (prev) prev->next = this; else l.head = this;
  if (next) next->prev = this; else l.tail = this;
}

void Session::Disarm() {
  if (wait_ == Wait::None) return;
  DeadlineList& l = loop_.lists[static_cast<int>(wait_)];
  if (prev) prev->next = next; else l.head = next;
  if (next) next->prev = prev; else l.tail = prev;
  prev = next = nullptr;
  wait_ = Wait::None;
}

Loop::Loop(const Server& server) : server(server), limits(server.options().limits) {
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The eventfd is the one registration without a connection behind it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (epfd < 0 || wakeFd_ < 0) {
    setupError = errno;
  } else if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    setupError = errno;
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

// A loop is never left running behind its owner, even when serving ends by an exception.
Loop::~Loop() {
  if (running_thread_) {
    Stop();
    Join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd >= 0) ::close(epfd);
}

void Loop::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Only the first of a batch wakes the loop: it takes the whole batch when it wakes.
template <typename T>
void Loop::Enqueue(std::vector<T>& queue, T item) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = incoming_.empty() && tasks_.empty();
    queue.push_back(std::move(item));
  }
  if (wake) Wake();
}

void Loop::Hand(const Accepted& a) { Enqueue(incoming_, a); }

void Loop::Post(std::function<void()> task) { Enqueue(tasks_, std::move(task)); }

void Loop::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  Wake();
}

// Sockets handed over before a task was posted are taken before it runs, so a stop reaches them.
void Loop::TakeHanded() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  {
    std::lock_guard lock(mu_);
    taking_.swap(incoming_);
    running_.swap(tasks_);
  }
  for (const Accepted& a : taking_) {
    Session* s = new (std::nothrow) Session(*this, a);
    if (s) s->Start();
    else ::close(a.fd);  // no memory for its record: the client sees the connection closed
  }
  taking_.clear();
  for (auto& task : running_) task();
  running_.clear();
}

void Loop::BeginStop(std::function<void()> drained) {
  stopping = true;
  onDrained_ = std::move(drained);
  // Every connection waits in exactly one deadline list; stopping one can move it to another, so
  // they are gathered first.
  std::vector<Session*> all;
  for (DeadlineList& l : lists)
    for (Session* s = l.head; s; s = s->next) all.push_back(s);
  for (Session* s : all) s->Stop();
  if (sessions == 0 && onDrained_) std::exchange(onDrained_, nullptr)();
}

Error Loop::Start(int cpu) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return Error::New(std::string("cannot create a thread: ") + std::strerror(e));
  pthread_attr_setstacksize(&attr, kLoopStackBytes);
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
  }
  void* (*run)(void*) = [](void* self) -> void* {
    static_cast<Loop*>(self)->Run();
    return nullptr;
  };
  int e = pthread_create(&thread_, &attr, run, this);
  if (e == EINVAL && cpu >= 0) {
    // A CPU taken away since it was listed: the loop runs unpinned, as it would elsewhere.
    cpu_set_t any;
    CPU_ZERO(&any);
    if (::sched_getaffinity(0, sizeof any, &any) == 0) pthread_attr_setaffinity_np(&attr, sizeof any, &any);
    e = pthread_create(&thread_, &attr, run, this);
  }
  pthread_attr_destroy(&attr);
  if (e != 0) return Error::New(std::string("cannot create a thread: ") + std::strerror(e));
  running_thread_ = true;
  return {};
}

void Loop::DeleteBuried() {
  for (Session* s : buried_) delete s;
  buried_.clear();
}

void Loop::Run() {
  // sendfile(2), unlike sendmsg, has no MSG_NOSIGNAL: a peer that reset its connection would
  // kill the process. Blocked here, the signal stays pending on this thread and a write to a
  // closed pipe or socket fails with EPIPE instead, which every writer on a loop handles.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::chrono::nanoseconds shortest = kLinger;
  for (std::chrono::nanoseconds d : {limits.readTimeout, limits.writeTimeout, limits.idleTimeout})
    if (d.count() > 0) shortest = std::min(shortest, d);
  const auto period = std::clamp<std::chrono::nanoseconds>(shortest / 20, std::chrono::milliseconds(5),
                                                           std::chrono::milliseconds(250));
  log::BeginLoopBuffering();
  epoll_event events[kMaxEvents];
  now = Clock::now();
  auto nextTick = now + period;
  // A turn: wait for events (or the next tick), handle them all, then write the turn's log lines.
  while (!stop_.load(std::memory_order_relaxed)) {
    log::FlushLoop();
    const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count();
    const int n = ::epoll_wait(epfd, events, kMaxEvents, static_cast<int>(std::max<std::int64_t>(untilTick, 0)));
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Handlers' own exceptions end at the connection; what comes here is the loop's own
      // bookkeeping failing for want of memory. The connection concerned is left to its time
      // limit rather than ending the process.
      try {
        if (events[i].data.ptr) static_cast<Session*>(events[i].data.ptr)->OnEvent(events[i].events);
        else TakeHanded();
      } catch (const std::exception& e) {
        log::Raw(std::string("event loop: ") + e.what());
      }
    }
    if (now >= nextTick) {
      Tick();
      nextTick = now + period;
    }
    DeleteBuried();
  }
  // Stopped for good: whatever is still open goes without a word.
  onDrained_ = nullptr;
  for (DeadlineList& l : lists)
    while (l.head) l.head->Expire();
  DeleteBuried();
  log::FlushLoop();
}

void Loop::Tick() {
  for (DeadlineList& l : lists) {
    while (l.head && l.head->deadline <= now) l.head->Expire();
  }
}

// The CPUs this process may run on: under taskset or a cgroup's cpuset fewer than the machine
// has. One loop per CPU, since more loops than cores only take turns on them.
std::vector<int> UsableCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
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
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ETIMEDOUT: case ECONNRESET: case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Accepts on the listening socket until accepting fails for good (that failure) or a signal
// stops the server (no error, once every connection has ended).
Error AcceptAndServe(const Server& server, asio::io_context& acceptCtx, tcp::acceptor& acceptor, const std::string& bound) {
  const std::vector<int> cpus = UsableCpus();
  const unsigned usable = cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<unsigned>(cpus.size());
  const unsigned threads = server.options().threads ? server.options().threads : usable;
  // Given cores of its own (a CPU set narrower than the machine's), the server keeps each loop on
  // one of them: the scheduler then never puts two busy loops on one core while another idles,
  // nor moves a loop away from its caches, which showed as latency spikes. On a machine it
  // shares with everything else, the loops stay free to move away from busy cores.
  const bool pin = threads == cpus.size() && static_cast<long>(cpus.size()) < ::sysconf(_SC_NPROCESSORS_ONLN);
  // A loop that cannot be had (its thread refused for want of memory or address space, or its
  // descriptors for want of descriptors) leaves the others to serve; only with none is there no
  // serving at all.
  std::vector<std::unique_ptr<Loop>> loops;
  Error refused;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>(server);
    if (!loop->Ready()) {
      refused = Error::New(std::string("cannot create an event loop: ") + std::strerror(loop->setupError));
      continue;
    }
    if (Error e = loop->Start(pin ? cpus[i] : -1)) {
      refused = std::move(e);
      continue;
    }
    loops.push_back(std::move(loop));
  }
  if (loops.empty()) return refused;
  if (loops.size() < threads)
    log::Error("serving with fewer event loops", {log::String("started", std::to_string(loops.size())),
                                                   log::String("wanted", std::to_string(threads)), log::Err("error", refused)});

  Error failure;
  bool stopping = false;
  std::size_t next = 0;
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer retry(acceptCtx);
  asio::signal_set signals(acceptCtx, SIGTERM, SIGINT);
  const int listenFd = acceptor.native_handle();
  auto fail = [&](Error e) {
    failure = std::move(e);
    boost::system::error_code ec;
    signals.cancel(ec);
  };

  // Kept while loops still finish their connections after a stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> draining;
  std::size_t loopsLeft = loops.size();
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    stopping = true;
    // Back to the default action: a second signal ends the process at once.
    boost::system::error_code ignored;
    signals.clear(ignored);
    log::Info("Server stopping", {log::String("signal", SignalName(signal))});
    acceptor.close(ignored);
    retry.cancel();
    draining.emplace(acceptCtx.get_executor());
    for (auto& loop : loops) {
      Loop* l = loop.get();
      l->Post([l, &acceptCtx, &loopsLeft, &draining] {
        l->BeginStop([&acceptCtx, &loopsLeft, &draining] {
          asio::post(acceptCtx, [&loopsLeft, &draining] {
            if (--loopsLeft == 0) draining.reset();
          });
        });
      });
    }
  });

  // Takes every connection that is waiting, then waits for the listening socket again.
  std::function<void()> acceptAll = [&] {
    if (stopping) return;
    for (;;) {
      Accepted a{};
      a.peerLen = sizeof a.peer;
      a.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &a.peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (a.fd >= 0) {
        backoff = std::chrono::milliseconds(0);
        loops[next]->Hand(a);
        next = (next + 1) % loops.size();
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        acceptor.async_wait(tcp::acceptor::wait_read, [&](const boost::system::error_code& wec) {
          if (stopping) return;
          if (wec) return fail(Error::New("accept on " + bound + " failed: " + wec.message()));
          acceptAll();
        });
        return;
      }
      if (err == ECONNABORTED || err == EINTR) continue;
      if (TemporaryAcceptError(err)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::Raw("accept on " + bound + " failed: " + std::strerror(err) + "; trying again in " + DurationText(backoff));
        retry.expires_after(backoff);
        retry.async_wait([&](const boost::system::error_code&) { acceptAll(); });
        return;
      }
      return fail(Error::New("accept on " + bound + " failed: " + std::strerror(err)));
    }
  };
  acceptAll();
  acceptCtx.run();

  for (auto& loop : loops) loop->Stop();
  for (auto& loop : loops) loop->Join();
  if (stopping) return {};
  return failure ? failure : Error::New("accepting on " + bound + " stopped");
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      headerBudget_(std::make_unique<HeaderBudget>(options_.limits.headerBudgetBytes
                                                       ? options_.limits.headerBudgetBytes
                                                       : DefaultHeaderBudget(ProcessMemoryLimit()))) {
  addr_ = ":";
  addr_ += std::to_string(options_.port);
}
Server::~Server() = default;

Error Server::ListenAndServe() {
  const std::string& addr = addr_;
  const std::string portText = addr.substr(1);
  const std::int64_t port = options_.port;
  if (port < 1 || port > 65535)
    return Error::New("cannot listen on " + addr + ": port " + portText + " is not between 1 and 65535");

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
    if (ec) return Error::New("cannot listen on " + addr + ": no socket: " + ec.message());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error::New("cannot listen on " + addr + ": " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("cannot listen on " + addr + ": listen() failed: " + ec.message());
  acceptor.non_blocking(true, ec);
  std::string bound = endpoint.address().is_v6() ? "[::]:" + portText : "0.0.0.0:" + portText;

  return AcceptAndServe(*this, acceptCtx, acceptor, bound);
}

Error Server::Serve(int fd) {
  asio::io_context acceptCtx{1};
  tcp::acceptor acceptor(acceptCtx);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Error::New("cannot serve descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
  boost::system::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Error::New("cannot serve descriptor " + std::to_string(fd) + ": " + ec.message());
  acceptor.non_blocking(true, ec);
  tcp::endpoint endpoint = acceptor.local_endpoint(ec);
  std::string host = endpoint.address().to_string();
  std::string bound = (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
  return AcceptAndServe(*this, acceptCtx, acceptor, bound);
}

}  // namespace platform::http
