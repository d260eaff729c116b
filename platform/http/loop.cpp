// The event loop (see loop.h).
//
//   Loop::Loop, ~Loop        the epoll instance and its eventfd, the tick from the limits
//   Hand, Post, TakeQueued   the wake queue: only the first item of a batch wakes the loop
//   Run                      the turns
//   Drain, ConnectionEnded   a stop, and its end once the last connection has gone
//   StartLoops               how many loops, and whether each keeps to a CPU

#include "platform/http/loop.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "platform/http/counts.h"
#include "platform/http/limits.h"
#include "platform/log/log.h"

namespace platform::http {

namespace {

constexpr int kMaxEvents = 256;
// A loop that had this many connections at once gives the allocator's free memory back once they
// have dropped to a quarter of that.
constexpr std::size_t kTrimAfterConnections = 64;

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

}  // namespace

Loop::Loop(const Limits& limits, const Serving* serving) : limits(limits), serving_(serving) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The eventfd is the one registration without a watcher behind it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (epfd_ < 0 || wakeFd_ < 0) {
    setupError_ = errno;
  } else if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    setupError_ = errno;
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  // A deadline is noticed within a twentieth of the shortest limit, kLinger included.
  std::chrono::nanoseconds shortest = kLinger;
  for (std::chrono::nanoseconds d : {limits.readTimeout, limits.writeTimeout, limits.idleTimeout})
    if (d.count() > 0) shortest = std::min(shortest, d);
  tick_ =
      std::clamp<std::chrono::nanoseconds>(shortest / 20, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

Loop::~Loop() {
  if (runningThread_) {
    Quit();
    Join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

bool Loop::Watch(int fd, std::uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

LoopClock::time_point Loop::Deadline(Wait w) const {
  std::chrono::nanoseconds d{};
  switch (w) {
    case Wait::Read: d = limits.readTimeout; break;
    case Wait::Write: d = limits.writeTimeout; break;
    case Wait::Idle: d = limits.idleTimeout; break;
    case Wait::Linger: d = kLinger; break;
    case Wait::None: break;
  }
  return d.count() > 0 ? now_ + d : LoopClock::time_point::max();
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

void Loop::Quit() {
  quit_.store(true, std::memory_order_relaxed);
  Wake();
}

// Sockets handed over before a task was posted are taken before it runs, so a stop reaches them.
void Loop::TakeQueued() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  {
    std::lock_guard lock(mu_);
    taking_.swap(incoming_);
    running_.swap(tasks_);
  }
  for (const Accepted& a : taking_) {
    if (serving_) serving_->Serve(*this, a);
    else ::close(a.fd);
  }
  taking_.clear();
  for (auto& task : running_) task();
  running_.clear();
}

void Loop::Drain(std::function<void()> drained) {
  draining_ = true;
  onDrained_ = std::move(drained);
  // Every connection waits in exactly one deadline list; stopping one can move it to another, so
  // they are gathered first.
  deadlines.ForEach(gathered_, [](DeadlineEntry& e) { e.Stop(); });
  if (connections_ == 0 && onDrained_) std::exchange(onDrained_, nullptr)();
}

void Loop::ConnectionEnded() {
  // The end of a burst of connections that each held buffers for long (slow readers of large
  // answers, say): the allocator keeps what they freed in the middle of its heaps, resident for
  // good unless told to give it back. Once per burst, so that no close of a busy loop pays for it.
  if (--connections_ <= peak_ / 4 && peak_ >= kTrimAfterConnections) {
    malloc_trim(0);
    peak_ = connections_;
  }
  if (connections_ == 0 && draining_ && onDrained_) std::exchange(onDrained_, nullptr)();
}

Error Loop::Start(int cpu) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0)
    return Error::New(std::string("cannot create a thread: ") + std::strerror(e));
  pthread_attr_setstacksize(&attr, kLoopStackBytes);
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
  }
  void* (*run)(void*) = [](void* self) -> void* {
    static_cast<Loop*>(self)->RunConnections();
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
  runningThread_ = true;
  return {};
}

void Loop::DeleteClosed() {
  for (Connection* c : closed_) delete c;
  closed_.clear();
}

void Loop::RunConnections() {
  // A write to a closed pipe or socket raises SIGPIPE, which would end the process where nobody
  // set it aside (a program that runs loops without cmd/quillmoor's settings, say). Blocked
  // here, the signal stays pending on this thread and the write fails with EPIPE instead, which
  // every writer on a loop handles; the sockets' sendmsg asks for no signal at all.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  log::BeginLoopBuffering();
  Run();
  // Stopped for good: whatever is still open goes without a word.
  onDrained_ = nullptr;
  for (std::size_t w = 0; w < kWaitKinds; ++w)
    while (DeadlineEntry* e = deadlines.Head(static_cast<Wait>(w))) e->Expire();
  DeleteClosed();
  log::FlushLoop();
}

void Loop::Run() {
  epoll_event events[kMaxEvents];
  now_ = LoopClock::now();
  auto nextTick = now_ + tick_;
  while (!quit_.load(std::memory_order_relaxed)) {
    // The lines of the turn before go out before the wait.
    log::FlushLoop();
    int timeout = -1;  // nothing to time out: wait for the next event
    if (!deadlines.Empty()) {
      const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now_).count();
      timeout = static_cast<int>(std::max<std::int64_t>(untilTick, 0));
    }
    const int n = ::epoll_wait(epfd_, events, kMaxEvents, timeout);
    now_ = LoopClock::now();
    for (int i = 0; i < n; ++i) {
      // Handlers' own exceptions end at the connection; what comes here is the loop's own
      // bookkeeping failing for want of memory. The connection concerned is left to its time
      // limit rather than ending the process.
      try {
        if (events[i].data.ptr) static_cast<Watcher*>(events[i].data.ptr)->OnEvent(events[i].events);
        else TakeQueued();
      } catch (const std::exception& e) {
        log::Raw(std::string("event loop: ") + e.what());
      }
    }
    if (now_ >= nextTick) {
      deadlines.ExpireDue(now_, [this](DeadlineEntry& e) {
        if (counts) counts->Timeout(e.wait);
        e.Expire();
      });
      nextTick = now_ + tick_;
    }
    DeleteClosed();
  }
}

Error StartLoops(const Limits& limits, unsigned threads, const Serving& serving, ServerCounts* counts,
                 std::vector<std::unique_ptr<Loop>>* loops) {
  const std::vector<int> cpus = UsableCpus();
  const unsigned usable =
      cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<unsigned>(cpus.size());
  if (threads == 0) threads = usable;
  // Given cores of its own (a CPU set narrower than the machine's), the server keeps each loop on
  // one of them: the scheduler then never puts two busy loops on one core while another idles,
  // nor moves a loop away from its caches, which showed as latency spikes. On a machine it
  // shares with everything else, the loops stay free to move away from busy cores.
  const bool pin = threads == cpus.size() && static_cast<long>(cpus.size()) < ::sysconf(_SC_NPROCESSORS_ONLN);
  Error refused;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>(limits, &serving);
    if (!loop->Ready()) {
      refused = Error::New(std::string("cannot create an event loop: ") + std::strerror(loop->setupError()));
      continue;
    }
    // A loop that then fails to start leaves an empty record behind, which adds nothing.
    if (counts) loop->counts = &counts->AddLoop();
    if (Error e = loop->Start(pin ? cpus[i] : -1)) {
      refused = std::move(e);
      continue;
    }
    loops->push_back(std::move(loop));
  }
  if (loops->empty()) return refused;
  if (counts) counts->SetLoops(loops->size());
  if (loops->size() < threads)
    log::Error("serving with fewer event loops",
               {log::String("started", std::to_string(loops->size())), log::String("wanted", std::to_string(threads)),
                log::Err("error", refused)});
  return {};
}

}  // namespace platform::http
