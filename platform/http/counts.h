#pragma once
// What the server counts while it serves, for an operator to read from another thread.
//
//   Tally        one count, written by one thread and read by any
//   AnswerCounts answers by kind and status, their bytes and how long the handlers took
//   LoopCounts   everything one event loop counts, in memory of its own
//   ServerCounts every loop's record, for a reader to add up
//
// Only the loop that owns a record writes it, with a plain load and a release store (no
// read-modify-write, no lock; on x86 both are plain moves); a reader loads the same words with
// acquire. A reader may see one count of a request before another, never a torn or shrinking
// one, and a count it reads first was written no later than any it reads after. Records are never freed while their
// ServerCounts lives, so a reader never waits for a loop nor a loop for a reader.
//
// The kind of an answer is a small number its handlers set (ResponseWriter::report); what the
// numbers mean is the site's business, 0 being an answer no handler said anything about.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/deadlines.h"
#include "platform/http/refusal.h"

namespace platform::http {

class Tally {
 public:
  // Only ever called by the thread that owns the record.
  void Add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  std::uint64_t Read() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Kinds an answer can be told apart by; a handler's kind is taken modulo this.
inline constexpr std::size_t kAnswerKinds = 8;

// The upper bounds of the duration histogram's buckets, in nanoseconds: 10 µs to 1 s in steps of
// 1, 2.5, 5. A last bucket takes everything longer.
inline constexpr std::array<std::int64_t, 16> kDurationBounds = {
    10'000,    25'000,     50'000,     100'000,    250'000,     500'000,     1'000'000,   2'500'000,
    5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000,
};

struct KindCounts {
  // Answers per bucket of kDurationBounds (not cumulative), the last one past them all.
  std::array<Tally, kDurationBounds.size() + 1> buckets;
  Tally nanoseconds;  // the durations added up
  Tally bytes;        // of the answers, heads and bodies
};

class AnswerCounts {
 public:
  // An answer of kind (modulo kAnswerKinds) and status, bytes long, that its handlers took
  // nanoseconds to make.
  void Add(std::uint8_t kind, int status, std::uint64_t bytes, std::int64_t nanoseconds) {
    KindCounts& k = kinds_[kind % kAnswerKinds];
    std::size_t b = 0;
    while (b < kDurationBounds.size() && nanoseconds > kDurationBounds[b]) ++b;
    k.buckets[b].Add();
    k.nanoseconds.Add(static_cast<std::uint64_t>(nanoseconds > 0 ? nanoseconds : 0));
    k.bytes.Add(bytes);
    Count(KeyOf(kind, status));
  }

  const KindCounts& kind(std::size_t k) const { return kinds_[k]; }
  // Calls fn(kind, status, count) for every kind and status counted so far; a status outside
  // 100 to 999 is given as 0.
  void ForEachStatus(const std::function<void(std::size_t, int, std::uint64_t)>& fn) const;

 private:
  // Of all the statuses a handler may set, few ever occur: they are counted in a small table
  // open-addressed by kind and status, which the owner fills in place.
  static constexpr std::size_t kSlots = 128;
  struct Slot {
    std::atomic<std::uint32_t> key{0};  // 0: free; published after the first count is in
    Tally count;
  };
  static std::uint32_t KeyOf(std::uint8_t kind, int status) {
    const std::uint32_t code = status >= 100 && status <= 999 ? static_cast<std::uint32_t>(status) : 0;
    return (static_cast<std::uint32_t>(kind % kAnswerKinds) + 1) << 16 | code;
  }
  void Count(std::uint32_t key) {
    std::size_t i = (key * 0x9E3779B1u) >> 25;  // the top 7 bits: kSlots
    for (std::size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
      const std::uint32_t k = slots_[i].key.load(std::memory_order_relaxed);
      if (k == key) return slots_[i].count.Add();
      if (k == 0) {
        slots_[i].count.Add();
        slots_[i].key.store(key, std::memory_order_release);
        return;
      }
    }
    // The table is full: the answer shows in its kind's histogram and bytes only. Kinds and
    // statuses in use come nowhere near.
  }

  std::array<KindCounts, kAnswerKinds> kinds_;
  std::array<Slot, kSlots> slots_;
};

struct alignas(64) LoopCounts {
  AnswerCounts answers;
  std::array<Tally, kRefusalAnswers.size()> refusals;  // by Refusal
  std::array<Tally, kWaitKinds> timeouts;              // by the Wait that ran out
  Tally accepted;                                      // connections taken up
  Tally closed;                                        // connections ended
  void Timeout(Wait w) { timeouts[static_cast<std::size_t>(w)].Add(); }
};

// The sums over every loop, as a reader takes them.
struct CountsSnapshot {
  struct Answer {
    std::size_t kind;
    int status;
    std::uint64_t count;
  };
  std::vector<Answer> answers;  // by kind, then status
  struct Kind {
    std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t nanoseconds = 0;
    std::uint64_t bytes = 0;
  };
  std::array<Kind, kAnswerKinds> kinds{};
  std::array<std::uint64_t, kRefusalAnswers.size()> refusals{};
  std::array<std::uint64_t, kWaitKinds> timeouts{};
  std::uint64_t accepted = 0;
  std::uint64_t open = 0;
  std::size_t loops = 0;
};

class ServerCounts {
 public:
  // A record for one more connection loop, owned here; taken at a loop's start, not per request.
  LoopCounts& AddLoop();
  // How many connection loops serve, once they have started.
  void SetLoops(std::size_t n) { serving_.store(n, std::memory_order_relaxed); }
  // Adds up every loop's record; blocks only a loop that is being added.
  CountsSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<LoopCounts>> loops_;  // under mu_
  std::atomic<std::size_t> serving_{0};
};

}  // namespace platform::http
