#include "platform/http/counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::http {
namespace {

std::uint64_t Answers(const CountsSnapshot& s, std::size_t kind, int status) {
  for (const auto& a : s.answers)
    if (a.kind == kind && a.status == status) return a.count;
  return 0;
}

// A loop counts while a reader adds up: the reader never waits for the loop, and what it sees
// only grows, to exactly what was counted (under ThreadSanitizer: without a race).
TEST(ServerCounts, AScrapeWhileALoopCountsSeesOnlyGrowingCounts) {
  ServerCounts counts;
  LoopCounts& loop = counts.AddLoop();
  constexpr std::uint64_t kAnswers = 200'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t i = 0; i < kAnswers; ++i) {
      loop.accepted.Add();
      loop.answers.Add(1, i % 2 ? 200 : 404, 10, 1000);
      loop.closed.Add();
    }
    done.store(true);
  });
  std::uint64_t seen = 0, accepted = 0;
  while (!done.load()) {
    const CountsSnapshot s = counts.Snapshot();
    const std::uint64_t n = Answers(s, 1, 200) + Answers(s, 1, 404);
    EXPECT_GE(n, seen);
    EXPECT_GE(s.accepted, accepted);
    // The loop may take up more connections between the reads of its two counts, so the gauge
    // can run ahead of the one connection it holds at a time, but it never goes below zero.
    EXPECT_LE(s.open, s.accepted);
    seen = n;
    accepted = s.accepted;
  }
  writer.join();
  const CountsSnapshot s = counts.Snapshot();
  EXPECT_EQ(Answers(s, 1, 200), kAnswers / 2);
  EXPECT_EQ(Answers(s, 1, 404), kAnswers / 2);
  EXPECT_EQ(s.kinds[1].bytes, 10 * kAnswers);
  EXPECT_EQ(s.kinds[1].buckets[0], kAnswers);
  EXPECT_EQ(s.accepted, kAnswers);
  EXPECT_EQ(s.open, 0u);
}

// Many kinds and statuses at once: each keeps a count of its own, whatever the table's order.
TEST(AnswerCounts, EveryKindAndStatusKeepsItsOwnCount) {
  ServerCounts counts;
  LoopCounts& loop = counts.AddLoop();
  std::uint64_t total = 0;
  for (std::uint8_t kind = 0; kind < kAnswerKinds; ++kind)
    for (int status : {200, 204, 206, 301, 302, 304, 307, 400, 404, 405, 500, 599, 999}) {
      for (int i = 0; i <= kind; ++i) loop.answers.Add(kind, status, 0, 0);
      total += kind + 1u;
    }
  loop.answers.Add(2, 1234, 0, 0);  // outside 100 to 999: status 0
  const CountsSnapshot s = counts.Snapshot();
  std::uint64_t sum = 0;
  for (const auto& a : s.answers) {
    if (a.status == 0) {
      EXPECT_EQ(a.kind, 2u);
      EXPECT_EQ(a.count, 1u);
      continue;
    }
    EXPECT_EQ(a.count, a.kind + 1) << a.kind << " " << a.status;
    sum += a.count;
  }
  EXPECT_EQ(sum, total);
  EXPECT_EQ(s.answers.size(), kAnswerKinds * 13 + 1);
}

}  // namespace
}  // namespace platform::http
