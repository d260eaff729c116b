/*
 * Exercises the header budget's accounting, alone and from several threads, and the arithmetic
 * that derives its size from memory limits. The budget tests take and give plain byte counts; no
 * buffer is allocated, since TryTake only needs the count and the size of the buffer it is for.
 * The control-group test replaces the file system with a map, so its results do not depend on the
 * machine it runs on.
 */
#include "platform/http/header_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

TEST(HeaderBudget, LargeBuffersLeaveTheHeadroomToModerateOnes) {
  HeaderBudget b(8 * MiB);  // headroom 1 MiB
  // Large buffers fill the budget up to the headroom and no further.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.TryTake(MiB, MiB)) << i;
  // A large buffer's cap is 8 MiB less the 1 MiB headroom, and 7 MiB are held, so even one byte is
  // refused.
  EXPECT_FALSE(b.TryTake(1, MiB));
  EXPECT_EQ(b.Held(), 7 * MiB);
  // Moderate ones still get the headroom, all of it and not a byte more.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(b.TryTake(64 * KiB, 64 * KiB)) << i;
  EXPECT_FALSE(b.TryTake(1, 64 * KiB));
  EXPECT_EQ(b.Held(), 8 * MiB);
  // A refusal takes nothing; what is given back can be taken again.
  EXPECT_FALSE(b.Give(MiB));
  // The second argument picks the cap, whatever the amount taken: with a moderate buffer size the
  // full 8 MiB count, and 7 + 1 just fits.
  EXPECT_TRUE(b.TryTake(MiB, 64 * KiB));
  // TryTake compares n with the cap before it subtracts, so a huge n cannot wrap round and pass.
  EXPECT_FALSE(b.TryTake(SIZE_MAX, MiB));
  EXPECT_EQ(b.Held(), 8 * MiB);
}

TEST(HeaderBudget, EmptyingAfterABurstIsReportedOnce) {
  HeaderBudget b(8 * MiB);
  // Small use never counts as a burst.
  ASSERT_TRUE(b.TryTake(MiB, MiB));
  EXPECT_FALSE(b.Give(MiB));
  ASSERT_TRUE(b.TryTake(MiB, MiB));
  // This take brings the held amount to 2 MiB, a quarter of the limit, which marks the burst.
  ASSERT_TRUE(b.TryTake(MiB, MiB));
  EXPECT_FALSE(b.Give(MiB));
  // Only the give that reaches zero reports the burst, and it clears the mark, so the later 1 MiB
  // round reports nothing.
  EXPECT_TRUE(b.Give(MiB));
  ASSERT_TRUE(b.TryTake(MiB, MiB));
  EXPECT_FALSE(b.Give(MiB));
}

TEST(HeaderBudget, ConcurrentTakersNeverPassTheLimit) {
  HeaderBudget b(4 * MiB);
  std::vector<std::thread> threads;
  // A running total of successful takes, never lowered, unlike Held, which must be back at zero
  // after the joins.
  std::atomic<std::size_t> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (b.TryTake(64 * KiB, 64 * KiB)) {
          taken += 64 * KiB;
          EXPECT_LE(b.Held(), 4 * MiB);
          b.Give(64 * KiB);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_GT(taken.load(), 0u);
}

TEST(HeaderBudget, DefaultIsAQuarterOfTheMemoryLimitAtMost64MiB) {
  EXPECT_EQ(DefaultHeaderBudget(std::nullopt), 64 * MiB);
  EXPECT_EQ(DefaultHeaderBudget(128 * MiB), 32 * MiB);
  // A quarter of 256 MiB is exactly the 64 MiB cap; larger limits no longer raise the budget.
  EXPECT_EQ(DefaultHeaderBudget(256 * MiB), 64 * MiB);
  EXPECT_EQ(DefaultHeaderBudget(std::uint64_t{64} << 30), 64 * MiB);
}

TEST(HeaderBudget, MemoryLimitOfTheControlGroups) {
  struct Case {
    const char* name;
    std::string cgroup;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> limit;
  };
  // For "/a/b" the walk reads the group, then /a, then the root, and keeps the lowest number.
  // "max" and "12k" do not parse as whole numbers, and 9223372036854771712 is above 2^62, so all
  // three count as no limit.
  const Case cases[] = {
      {"v2 unlimited", "0::/a\n", {{"/sys/fs/cgroup/a/memory.max", "max\n"}}, std::nullopt},
      {"v2 own group", "0::/a/b\n", {{"/sys/fs/cgroup/a/b/memory.max", "536870912\n"}}, 536870912},
      {"v2 lower ancestor",
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.max", "1048576\n"}},
       1048576},
      {"v2 namespace root", "0::/\n", {{"/sys/fs/cgroup/memory.max", "2097152\n"}}, 2097152},
      {"v1 memory controller",
       "4:memory:/x\n3:cpuset:/\n0::/\n",
       {{"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       1073741824},
      {"v1 unlimited",
       "4:memory:/x\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"v1 shared hierarchy", "5:cpu,memory:/y\n", {{"/sys/fs/cgroup/memory/y/memory.limit_in_bytes", "4096\n"}}, 4096},
      {"nothing readable", "0::/a\n", {}, std::nullopt},
      {"garbage value", "0::/a\n", {{"/sys/fs/cgroup/a/memory.max", "12k\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(CgroupMemoryLimit(c.cgroup, read), c.limit) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
