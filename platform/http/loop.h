#pragma once
// The server's one kind of event loop: a thread around one epoll instance. The connection loops
// and the acceptor each run one.
//
//   Watcher     what an epoll registration points at
//   Accepted    a socket on its way from the acceptor to a connection loop
//   Connection  what serves one socket on a connection loop, made by the loop's Serving
//   Serving     what makes a Connection of each socket the loop takes over
//   Loop        registrations, the wake queue (Hand, Post), the turn and its time, the deadline
//               lists, and on a connection loop the connections and their draining at a stop
//   StartLoops  the server's connection loops, kept to a CPU each where the process has its own
//
// A turn waits for events (or, while a deadline is set, for the next tick), handles them all,
// checks the deadlines when a tick is due, and then deletes the connections that closed in it.
// The clock is read once per turn; every deadline set in the turn counts from that time.
//
// Nothing is shared between loops but the read-only handler tree: each connection loop owns its
// connections outright, so no lock is taken on the way of a request. Only the wake queue, through
// which the acceptor hands sockets over and other threads post tasks, has a lock.

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/deadlines.h"

namespace platform::http {

class Loop;
class ServerCounts;
struct Limits;
struct LoopCounts;

class Watcher {
 public:
  // The registered descriptor is ready for what events (EPOLLIN, ...) say.
  virtual void OnEvent(std::uint32_t events) = 0;

 protected:
  ~Watcher() = default;
};

struct Accepted {
  int fd;
  sockaddr_storage peer;
  socklen_t peerLen;
};

// One socket served on a connection loop. It sits in one deadline list at a time, which expires
// and stops it through the entry; the loop deletes it after the batch of events it closed in.
class Connection : public DeadlineEntry, public Watcher {};

// Serves the sockets a connection loop takes over. Built before the loops start and only read
// afterwards, from every loop thread, like the handler.
class Serving {
 public:
  virtual ~Serving() = default;
  // The loop takes a's socket over: a Connection of its own, or closed when there is none.
  virtual void Serve(Loop& loop, const Accepted& a) const = 0;
};

class Loop {
 public:
  // A loop for connections under limits, each served by serving (the acceptor runs one too,
  // which never gets any, and has none).
  explicit Loop(const Limits& limits, const Serving* serving = nullptr);
  // A loop is never left running behind its owner, even when serving ends by an exception.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  const Limits& limits;
  DeadlineLists deadlines;
  // Where the loop's connections are counted, set before it starts; none: nothing is counted.
  LoopCounts* counts = nullptr;

  // Registers fd for events, with watcher to call; false when epoll refuses it.
  bool Watch(int fd, std::uint32_t events, Watcher* watcher);

  // When the current turn's wait ended.
  LoopClock::time_point now() const { return now_; }
  // A wait of kind w that begins in this turn ends here; no limit: never.
  LoopClock::time_point Deadline(Wait w) const;

  // From any thread: the loop takes the socket over.
  void Hand(const Accepted& a);
  // From any thread: task runs on the loop thread.
  void Post(std::function<void()> task);

  // Turns on the calling thread until Quit.
  void Run();
  // From any thread: Run returns after the current turn; on a connection loop every
  // connection still open is closed without a word.
  void Quit();

  // Whether the loop has its epoll instance and eventfd; one without them cannot run.
  bool Ready() const { return epfd_ >= 0 && wakeFd_ >= 0; }
  // Why it is not ready: the errno of the call that failed.
  int setupError() const { return setupError_; }
  // Makes a thread of its own, with a stack of kLoopStackBytes, that runs the loop as a
  // connection loop; cpu >= 0: on that CPU only. The system's refusal (too little memory or
  // address space, too many threads) is the error.
  Error Start(int cpu);
  void Join() {
    if (runningThread_) pthread_join(thread_, nullptr);
    runningThread_ = false;
  }

  // On the loop thread: finish every connection and take no more; drained runs on the loop
  // thread once the last one has ended.
  void Drain(std::function<void()> drained);
  bool draining() const { return draining_; }

  // A connection was made or ended on this loop; the last one to end while draining calls the
  // drained callback.
  void ConnectionBegan() { peak_ = std::max(peak_, ++connections_); }
  void ConnectionEnded();
  // A closed connection is deleted once the current batch of events is done, so that no event of
  // the same batch reaches freed memory.
  void DeleteLater(Connection* c) { closed_.push_back(c); }

 private:
  void RunConnections();
  void Wake();
  // Appends to one of the queues under mu_, from any thread.
  template <typename T>
  void Enqueue(std::vector<T>& queue, T item);
  void TakeQueued();
  void DeleteClosed();

  const Serving* serving_;
  int epfd_ = -1;
  int wakeFd_ = -1;
  int setupError_ = 0;
  LoopClock::time_point now_;
  // How often the deadlines are looked at; a fraction of the shortest limit.
  std::chrono::nanoseconds tick_;
  std::mutex mu_;
  std::vector<Accepted> incoming_;            // under mu_
  std::vector<std::function<void()>> tasks_;  // under mu_
  std::vector<Accepted> taking_;
  std::vector<std::function<void()>> running_;
  std::vector<Connection*> closed_;
  std::vector<DeadlineEntry*> gathered_;
  std::atomic<bool> quit_{false};
  pthread_t thread_{};
  bool runningThread_ = false;
  std::size_t connections_ = 0;
  std::size_t peak_ = 0;  // the most connections at once since the allocator was last trimmed
  bool draining_ = false;
  std::function<void()> onDrained_;
};

// Starts one connection loop per CPU the process may run on (or threads, when not 0) into loops,
// each under limits and served by serving, and counted in a record of counts when there are
// counts.
// Given a CPU set narrower than the machine's, each keeps to one of those CPUs. A loop that
// cannot be had (its thread refused for want of memory or address space, or its descriptors for
// want of descriptors) leaves the others to serve, and one Error line says so; only with none is
// there no serving at all, and the refusal is the error.
Error StartLoops(const Limits& limits, unsigned threads, const Serving& serving, ServerCounts* counts,
                 std::vector<std::unique_ptr<Loop>>* loops);

}  // namespace platform::http
