// The two streams' lines, collected per event loop and written under one lock (see output.h).
//
//   Outputs, Batches        the lock, the test sink, the handed-over batches, the loops' list
//   Batch, LoopBuffer       a loop's lines per stream, appended without a call out of line
//   WriteHeld, Release      under the lock: the handed-over batches, then the holder's own; at
//                           the release, a look for batches handed over meanwhile
//   HandOver, Send          a loop that finds the lock taken hands its batch over
//   EndLoopBuffering, LoopBufferOwner   a thread's lines written and its buffer gone when it ends
//   WriteLines, BeginLoopBuffering, FlushLoop, FlushAll, SetOutputFd   what the server calls

#include "platform/log/output.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/deliver.h"
#include "platform/log/lock.h"

// Writing: one lock for both streams is held for every write, so a batch is never cut by another
// (on a pipe, only writes up to PIPE_BUF are atomic by themselves, and both streams may be the
// same pipe). A loop that finds the lock taken does not wait behind a writer that a full pipe
// holds up: it hands its batch over, and whoever holds the lock writes the handed-over batches
// before its own. Only when kHandOffLimit bytes wait already does a loop wait its turn, as far as
// the slowest reader forces it to.
//
// Every holder, after it lets go of the lock, looks once more for handed-over batches, and a
// loop that hands a batch over tries the lock afterwards: so a batch is never left behind while
// both sides think the other will write it. A holder repeats this at most kDrainRounds times, so
// that under constant load one loop is not made the writer for all; what it leaves goes with the
// next flush of any loop, and every loop flushes at least once per tick.
//
// What a stream that fails or stops reading does to a write, and the count of lines it drops,
// is deliver.h's: a holder waits for the stream no longer than kStallWait.

namespace platform::log {
namespace {

constexpr std::size_t kHandOffLimit = 4 * kLoopBatchBound;
constexpr int kDrainRounds = 4;
constexpr std::size_t kKeepCapacity = 2 * kLoopBatchBound;

// Constant-initialised and never destroyed, so lines written from static constructors and
// destructors, or from threads that outlive main, still find it intact.
struct Outputs {
  OutputLock write;                                                   // held for every write to either stream
  std::atomic<std::function<void(std::string_view)>*> sink{nullptr};  // set and called under `write`

  OutputLock handOffLock;
  std::atomic<std::size_t> handOffBytes{0};

  std::mutex registryLock;
  struct LoopBuffer* loops = nullptr;
  bool exitHook = false;
};
constinit Outputs outputs;

// The batches' text, which cannot be constant-initialised; made on first use, never destroyed.
struct Batches {
  std::string handOff[2];  // under handOffLock
  std::string taken[2];    // handed-over batches being written; under `write`
};
Batches& batches() {
  static Batches* b = new Batches;
  return *b;
}

// A loop's lines for one stream: appended to without a call out of line, as every line is.
class Batch {
 public:
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void Append(std::string_view t) {
    if (capacity_ - size_ < t.size()) Grow(t.size());
    std::memcpy(data_.get() + size_, t.data(), t.size());
    size_ += t.size();
  }
  // Empty again; the room stays unless a burst made it larger than is worth keeping.
  void Trim() {
    size_ = 0;
    if (capacity_ > kKeepCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  void Grow(std::size_t n) {
    const std::size_t capacity = std::max({size_ + n, 2 * capacity_, kFirstCapacity});
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  static constexpr std::size_t kFirstCapacity = 4096;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct LoopBuffer {
  // Taken by its own thread around every append and flush; by FlushAll from other threads.
  OutputLock lock;
  Batch text[2];
  LoopBuffer* prev = nullptr;
  LoopBuffer* next = nullptr;

  std::size_t Size() const { return text[0].size() + text[1].size(); }
};
thread_local LoopBuffer* current = nullptr;

void Trim(std::string& s) {
  s.clear();
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

// Under `write`: the handed-over batches first, then mine, per stream.
void WriteHeld(const std::string_view (&mine)[2]) {
  if (outputs.handOffBytes.load(std::memory_order_relaxed) != 0) {
    std::lock_guard g(outputs.handOffLock);
    for (int i = 0; i < 2; ++i) batches().taken[i].swap(batches().handOff[i]);
    outputs.handOffBytes.store(0, std::memory_order_relaxed);
  }
  for (int i = 0; i < 2; ++i) {
    std::string& taken = batches().taken[i];
    if (taken.empty() && mine[i].empty()) continue;
    Deliver(i == 0 ? Stream::Stderr : Stream::Stdout, taken, mine[i]);
    Trim(taken);
  }
}

void Release() {
  for (int round = 0;; ++round) {
    outputs.write.unlock();
    // Pairs with the fence in HandOver: either that side sees the lock free, or this one sees
    // its batch.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (round == kDrainRounds || outputs.handOffBytes.load(std::memory_order_relaxed) == 0) return;
    if (!outputs.write.try_lock()) return;
    WriteHeld({});
  }
}

// Whether the batch now waits in the hand-off, for the holder of `write` to write.
bool HandOver(LoopBuffer& b) {
  {
    std::lock_guard g(outputs.handOffLock);
    const std::size_t waiting = outputs.handOffBytes.load(std::memory_order_relaxed);
    if (waiting + b.Size() > kHandOffLimit) return false;
    for (int i = 0; i < 2; ++i) batches().handOff[i] += b.text[i].view();
    outputs.handOffBytes.store(waiting + b.Size(), std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (outputs.write.try_lock()) {
    WriteHeld({});
    Release();
  }
  return true;
}

// Under b.lock.
void Send(LoopBuffer& b, bool mayHandOver) {
  const bool held = outputs.write.try_lock();
  if (held || !mayHandOver || !HandOver(b)) {
    if (!held) outputs.write.lock();
    const std::string_view mine[2] = {b.text[0].view(), b.text[1].view()};
    WriteHeld(mine);
    Release();
  }
  b.text[0].Trim();
  b.text[1].Trim();
}

void EndLoopBuffering(LoopBuffer* b) {
  {
    std::lock_guard g(b->lock);
    if (b->Size() != 0) Send(*b, false);
  }
  {
    std::lock_guard g(outputs.registryLock);
    if (b->prev) b->prev->next = b->next;
    else outputs.loops = b->next;
    if (b->next) b->next->prev = b->prev;
  }
  delete b;
}

// Ends a thread's buffering when the thread ends. `current` stays a plain pointer, which a
// thread reads without the initialisation check that an object with a destructor costs.
struct LoopBufferOwner {
  LoopBuffer* buffer = nullptr;
  ~LoopBufferOwner() {
    if (buffer != nullptr) {
      current = nullptr;
      EndLoopBuffering(buffer);
    }
  }
};
thread_local LoopBufferOwner owner;

void FlushAtExit() { FlushAll(); }

}  // namespace

void WriteLines(Stream stream, std::string_view text) {
  if (stream == Stream::Stderr && outputs.sink.load(std::memory_order_relaxed) != nullptr) {
    std::lock_guard g(outputs.write);
    if (auto* sink = outputs.sink.load(std::memory_order_relaxed)) {
      (*sink)(text);
      return;
    }
  }
  LoopBuffer* b = current;
  if (b == nullptr) {
    outputs.write.lock();
    std::string_view mine[2];
    mine[Index(stream)] = text;
    WriteHeld(mine);
    Release();
    return;
  }
  std::lock_guard g(b->lock);
  b->text[Index(stream)].Append(text);
  if (b->Size() >= kLoopBatchBound) Send(*b, true);
}

void BeginLoopBuffering() {
  if (current != nullptr) return;
  auto* b = new LoopBuffer;
  {
    std::lock_guard g(outputs.registryLock);
    b->next = outputs.loops;
    if (outputs.loops) outputs.loops->prev = b;
    outputs.loops = b;
    if (!outputs.exitHook) outputs.exitHook = std::atexit(FlushAtExit) == 0;
  }
  owner.buffer = b;
  current = b;
}

void FlushLoop() {
  LoopBuffer* b = current;
  if (b == nullptr) return;
  std::lock_guard g(b->lock);
  if (b->Size() != 0) {
    Send(*b, true);
  } else if (outputs.handOffBytes.load(std::memory_order_relaxed) != 0 && outputs.write.try_lock()) {
    WriteHeld({});
    Release();
  }
}

void FlushAll() {
  {
    std::lock_guard r(outputs.registryLock);
    for (LoopBuffer* b = outputs.loops; b; b = b->next) {
      std::lock_guard g(b->lock);
      if (b->Size() != 0) Send(*b, false);
    }
  }
  if (outputs.handOffBytes.load(std::memory_order_relaxed) != 0) {
    outputs.write.lock();
    WriteHeld({});
    Release();
  }
}

void SetOutputFd(int fd) {
  outputs.write.lock();
  SetDeliveryFd(Stream::Stderr, fd);
  Release();
}

void SetOutputForTesting(std::function<void(std::string_view line)> sink) {
  auto* next = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
  std::function<void(std::string_view)>* old;
  {
    std::lock_guard g(outputs.write);
    old = outputs.sink.exchange(next, std::memory_order_relaxed);
  }
  delete old;  // no line can be inside it any more: lines call the sink under the lock
}

}  // namespace platform::log
