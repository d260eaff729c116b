#pragma once
// The lock around the log's output: a few hundred spins, then a sleep on a futex.

#include <atomic>

namespace platform::log {

// Every line of every thread may pass one of these, and it is held for one write(2). Sleeping in
// the kernel on every contended acquire (what a plain std::mutex does) costs more than the write
// itself, so waiters spin briefly first and only then sleep. Meets BasicLockable and Lockable.
class OutputLock {
 public:
  constexpr OutputLock() = default;
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  void lock() {
    int c = 0;
    if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow();
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  void LockSlow();
  void WakeOne();

  // 0 free, 1 held, 2 held with sleepers (the holder must wake one on release).
  std::atomic<int> state_{0};
};

}  // namespace platform::log
