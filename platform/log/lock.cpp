// The output lock's slow path (see lock.h).
//
//   Pause, Futex          a spin's pause and the futex call
//   LockSlow, WakeOne     spins first, then a sleep on the futex; a release wakes one sleeper

#include "platform/log/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::log {
namespace {

constexpr int kSpins = 100;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void Futex(std::atomic<int>& word, int op, int val) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  syscall(SYS_futex, reinterpret_cast<int*>(&word), op, val, nullptr, nullptr, 0);
}

}  // namespace

// Waiters keep spinning even when others already sleep: a new line is usually ready before a
// woken sleeper would be. Measured with many threads writing to a file or /dev/null, this beat
// both std::mutex (by about half) and glibc's adaptive mutex.
void OutputLock::LockSlow() {
  int c = 0;
  for (int i = 0; i < kSpins; ++i) {
    c = state_.load(std::memory_order_relaxed);
    if (c == 0 && state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    Pause();
  }
  // From here on the lock is taken as "held with sleepers": we cannot know whether others wait.
  if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    Futex(state_, FUTEX_WAIT_PRIVATE, 2);
    c = state_.exchange(2, std::memory_order_acquire);
  }
}

void OutputLock::WakeOne() { Futex(state_, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace platform::log
