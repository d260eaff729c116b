#pragma once
// A pool of reusable objects that any thread may take from and give back to; an object is made
// on demand when the pool has none. Objects come back as they were left: resetting them is the
// caller's business.
//
// Each thread keeps a small free list of its own in front of the pool's shared list, so taking
// and giving back on one thread normally takes no lock. The shared list (under a mutex) only
// sees an object when a thread's list runs empty or overflows, so objects given back on a
// thread other than the one that took them still find their way to the takers.
//
// The thread's list serves one pool at a time: the first pool of a type that a thread uses
// keeps it, and a thread that switches between pools of one type hands its list back to the old
// pool first. A process normally has one pool per type, so this costs nothing in practice.
//
// A pool may be told how many objects its shared list keeps at most; past that, objects given
// back are deleted, so a burst does not leave its memory behind for good.

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class Pool {
 public:
  // How many objects a thread keeps aside before it gives them to the shared list.
  static constexpr std::size_t kThreadCache = 8;

  explicit Pool(std::size_t keep = std::numeric_limits<std::size_t>::max()) : shared_(std::make_shared<Shared>(keep)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An object from the pool, or a new one (default-initialized) when the pool has none. The
  // caller owns it until it hands it to Put.
  T* Get() {
    Cache& c = cache();
    if (c.shared == shared_ && c.count > 0) return c.items[--c.count];
    if (T* p = shared_->Take()) return p;
    return new T;
  }

  // Gives p back; any thread may give back an object that another thread took.
  void Put(T* p) {
    if (!p) return;
    Cache& c = cache();
    if (c.shared != shared_) c.Bind(shared_);
    if (c.count < kThreadCache) {
      c.items[c.count++] = p;
      return;
    }
    // Keep half aside so that a thread alternating Get and Put at the boundary does not lock
    // on every call.
    c.count = kThreadCache / 2;
    shared_->Give(c.items.data() + c.count, kThreadCache - c.count, p);
  }

 private:
  // What outlives the pool object while threads still hold objects of it.
  struct Shared {
    explicit Shared(std::size_t keep) : keep(keep) {}
    const std::size_t keep;
    std::mutex mu;
    std::vector<T*> items;

    ~Shared() {
      for (T* p : items) delete p;
    }
    T* Take() {
      std::lock_guard lock(mu);
      if (items.empty()) return nullptr;
      T* p = items.back();
      items.pop_back();
      return p;
    }
    void Give(T* const* ps, std::size_t n, T* last) {
      std::lock_guard lock(mu);
      Keep(ps, n);
      Keep(&last, 1);
    }
    // Under mu.
    void Keep(T* const* ps, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (items.size() < keep) items.push_back(ps[i]);
        else delete ps[i];
      }
    }
  };

  struct Cache {
    std::shared_ptr<Shared> shared;
    std::array<T*, kThreadCache> items{};
    std::size_t count = 0;

    // Hands the objects kept for the old pool back to it and serves next from now on.
    void Bind(const std::shared_ptr<Shared>& next) {
      Release();
      shared = next;
    }
    void Release() {
      if (shared && count > 0) {
        std::lock_guard lock(shared->mu);
        shared->Keep(items.data(), count);
      }
      count = 0;
      shared.reset();
    }
    ~Cache() { Release(); }
  };

  static Cache& cache() {
    static thread_local Cache c;
    return c;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
