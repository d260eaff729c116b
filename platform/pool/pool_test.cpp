#include "platform/pool/pool.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::atomic<int> made{0};
std::atomic<int> alive{0};

struct Item {
  Item() {
    ++made;
    ++alive;
  }
  ~Item() { --alive; }
  std::atomic<bool> inUse{false};
  int value = 0;
};

// Runs fn on a thread of its own, so that the thread's free list is given back when it ends.
template <class Fn>
void onThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

TEST(Pool, MakesOnDemandAndReusesWhatWasGivenBack) {
  onThread([] {
    Pool<Item> pool;
    int before = made;
    Item* a = pool.Get();
    Item* b = pool.Get();
    EXPECT_NE(a, b);
    EXPECT_EQ(made, before + 2);
    a->value = 42;
    pool.Put(a);
    Item* c = pool.Get();
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->value, 42);  // handed back as it was left
    pool.Put(b);
    pool.Put(c);
    EXPECT_EQ(made, before + 2);
  });
}

// A thread's free list serves one pool at a time: what it keeps for one pool is never handed
// out by another pool of the same type, and goes back to its own when the thread switches.
TEST(Pool, TwoPoolsOfOneTypeOnOneThreadKeepTheirOwnObjects) {
  onThread([] {
    Pool<Item> one, other;
    Item* a = one.Get();
    one.Put(a);
    Item* b = other.Get();
    EXPECT_NE(b, a);
    other.Put(b);
    EXPECT_EQ(one.Get(), a);
    EXPECT_EQ(other.Get(), b);
    one.Put(a);
    other.Put(b);
  });
}

TEST(Pool, KeepsNoMoreThanToldBesideEachThreadsOwn) {
  onThread([] {
    constexpr int keep = 3;
    constexpr int n = Pool<Item>::kThreadCache + 10;
    int aliveBefore = alive;
    Pool<Item> pool(keep);
    std::vector<Item*> taken;
    for (int i = 0; i < n; ++i) taken.push_back(pool.Get());
    for (Item* p : taken) pool.Put(p);
    // What the thread keeps aside plus what the shared list keeps; the rest is freed at once.
    EXPECT_LE(alive - aliveBefore, static_cast<int>(Pool<Item>::kThreadCache) + keep);
    EXPECT_GE(alive - aliveBefore, keep);
  });
}

TEST(Pool, ObjectsGivenBackOnAnotherThreadReachTheTaker) {
  constexpr int n = 3 * Pool<Item>::kThreadCache + 1;
  Pool<Item> pool;
  std::vector<Item*> taken;
  std::set<Item*> first;
  onThread([&] {
    for (int i = 0; i < n; ++i) taken.push_back(pool.Get());
    first.insert(taken.begin(), taken.end());
  });
  int before = made;
  onThread([&] {
    for (Item* p : taken) pool.Put(p);
  });
  onThread([&] {
    std::set<Item*> again;
    for (int i = 0; i < n; ++i) again.insert(pool.Get());
    EXPECT_EQ(again, first);
    EXPECT_EQ(made, before);
    for (Item* p : again) pool.Put(p);
  });
}

TEST(Pool, ConcurrentUsersNeverShareAnObject) {
  int aliveBefore = alive;
  {
    Pool<Item> pool;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        std::vector<Item*> mine;
        for (int i = 0; i < 2000; ++i) {
          Item* p = pool.Get();
          if (p->inUse.exchange(true)) ++shared;
          mine.push_back(p);
          if (mine.size() > 3 || i % 7 == 0) {
            // Give back in a different order than taken, sometimes several at once.
            for (Item* q : mine) {
              q->inUse = false;
              pool.Put(q);
            }
            mine.clear();
          }
        }
        for (Item* q : mine) {
          q->inUse = false;
          pool.Put(q);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 0);
  }
  // Every object is freed once the pool and the threads that held some are gone.
  EXPECT_EQ(alive, aliveBefore);
}

TEST(Pool, OutlivedByAThreadThatStillHoldsObjects) {
  int aliveBefore = alive;
  std::atomic<bool> given{false}, poolGone{false};
  auto* pool = new Pool<Item>;
  std::thread t([&] {
    Item* p = pool->Get();
    pool->Put(p);  // kept in this thread's free list
    given = true;
    while (!poolGone) std::this_thread::yield();
  });
  while (!given) std::this_thread::yield();
  delete pool;
  poolGone = true;
  t.join();
  EXPECT_EQ(alive, aliveBefore);
}

}  // namespace
}  // namespace platform
