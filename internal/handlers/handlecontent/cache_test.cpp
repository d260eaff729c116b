#include "internal/handlers/handlecontent/cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace handlecontent {
namespace {

// The first requests of a page may come at once on several loops: each renders, one keeps its
// bytes, and every one of them sends those same bytes.
TEST(AnswerCache, ConcurrentFirstRendersAllSendTheOneKept) {
  AnswerCache cache(4);
  constexpr int kThreads = 8;
  std::vector<const std::string*> sent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string* bytes = cache.Get(1);
      if (!bytes) bytes = cache.Put(1, "page " + std::to_string(i));
      sent[i] = bytes;
    });
  for (auto& t : threads) t.join();
  for (const std::string* s : sent) EXPECT_EQ(s, sent[0]);
  EXPECT_EQ(cache.Get(1), sent[0]);
  EXPECT_EQ(cache.Get(0), nullptr);
  EXPECT_EQ(cache.Get(2), nullptr);
}

}  // namespace
}  // namespace handlecontent
