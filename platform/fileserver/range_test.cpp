#include "platform/fileserver/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::fileserver {
namespace {

using O = RangeOutcome;

struct Case {
  std::string header;
  std::int64_t size;
  O outcome;
  std::vector<ByteRange> ranges;  // {start, length}
};

std::string Many(int n, std::string_view item) {
  std::string s = "bytes=";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += item;
  }
  return s;
}

std::string ManyDistinct(int n) {
  std::string s = "bytes=";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += std::to_string(i) + "-" + std::to_string(i);
  }
  return s;
}

TEST(ParseRange, Table) {
  const std::vector<Case> cases = {
      {"", 100, O::kWhole, {}},
      // Single, open-ended, suffix.
      {"bytes=0-99", 51250, O::kPartial, {{0, 100}}},
      {"bytes=5-", 20, O::kPartial, {{5, 15}}},
      {"bytes=-5", 20, O::kPartial, {{15, 5}}},
      {"bytes=19-19", 20, O::kPartial, {{19, 1}}},
      // Last position past the end is cut; a suffix longer than the file is the whole file.
      {"bytes=10-1000", 20, O::kPartial, {{10, 10}}},
      {"bytes=60-63", 63, O::kPartial, {{60, 3}}},  // a last position of exactly the size
      {"bytes=19-20", 20, O::kPartial, {{19, 1}}},
      {"bytes=-50", 20, O::kPartial, {{0, 20}}},
      // Several, in request order, even overlapping or backwards.
      {"bytes=10-14,0-4", 20, O::kPartial, {{10, 5}, {0, 5}}},
      {"bytes=0-1,0-1", 20, O::kPartial, {{0, 2}, {0, 2}}},
      // Blanks around parts and empty items.
      {"bytes= 1 - 2 ,\t3-4", 20, O::kPartial, {{1, 2}, {3, 2}}},
      {"bytes=,,0-1,,", 20, O::kPartial, {{0, 2}}},
      {"bytes=", 20, O::kWhole, {}},
      {"bytes= , ", 20, O::kWhole, {}},
      // Malformed forms.
      {"x", 20, O::kMalformed, {}},
      {"bytes=x", 20, O::kMalformed, {}},
      {"bytes 0-1", 20, O::kMalformed, {}},
      {"Bytes=0-1", 20, O::kMalformed, {}},
      {"items=0-1", 20, O::kMalformed, {}},
      {"bytes=5", 20, O::kMalformed, {}},
      {"bytes=-", 20, O::kMalformed, {}},
      {"bytes=--5", 20, O::kMalformed, {}},
      {"bytes=+1-2", 20, O::kMalformed, {}},
      {"bytes=1-+2", 20, O::kMalformed, {}},
      {"bytes=1 2-3", 20, O::kMalformed, {}},
      {"bytes=1-2-3", 20, O::kMalformed, {}},
      {"bytes=0x1-2", 20, O::kMalformed, {}},
      {"bytes=99999999999999999999-", 20, O::kMalformed, {}},
      {"bytes=0-1,x", 20, O::kMalformed, {}},
      // Last before first is malformed, also past the end.
      {"bytes=5-4", 20, O::kMalformed, {}},
      {"bytes=50-40", 20, O::kMalformed, {}},
      // Non-overlapping ranges are dropped; only when none is left is it 416.
      {"bytes=20-", 20, O::kNoOverlap, {}},
      {"bytes=60000-", 51250, O::kNoOverlap, {}},
      {"bytes=30-40,0-1", 20, O::kPartial, {{0, 2}}},
      {"bytes=-0", 20, O::kNoOverlap, {}},
      // An empty body: a dropped range means no range.
      {"bytes=0-", 0, O::kWhole, {}},
      {"bytes=-5", 0, O::kWhole, {}},
      // Together longer than the body: ignored.
      {"bytes=0-9,5-19", 20, O::kWhole, {}},
      {"bytes=0-,0-", 20, O::kWhole, {}},
      {"bytes=0-9,10-19", 20, O::kPartial, {{0, 10}, {10, 10}}},
      // The cap on the number of ranges.
      {ManyDistinct(kMaxRanges), 100, O::kPartial, {}},
      {ManyDistinct(kMaxRanges + 1), 100, O::kWhole, {}},
      {Many(1000, "0-0"), 100000, O::kWhole, {}},
      {ManyDistinct(kMaxRanges + 1) + ",x", 100, O::kMalformed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 80) + " size " + std::to_string(c.size));
    RangeSet got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome);
    if (c.outcome != O::kPartial) {
      EXPECT_EQ(got.count, 0u);
      continue;
    }
    if (c.ranges.empty()) continue;  // count-only cases
    ASSERT_EQ(got.count, c.ranges.size());
    for (std::size_t i = 0; i < got.count; ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].start) << i;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].length) << i;
    }
  }
}

TEST(ParseRange, CapKeepsEveryRangeUpToIt) {
  RangeSet got = ParseRange(ManyDistinct(kMaxRanges), 100);
  ASSERT_EQ(got.outcome, RangeOutcome::kPartial);
  ASSERT_EQ(got.count, kMaxRanges);
  for (std::size_t i = 0; i < kMaxRanges; ++i) EXPECT_EQ(got.ranges[i], (ByteRange{std::int64_t(i), 1}));
}

}  // namespace
}  // namespace platform::fileserver
