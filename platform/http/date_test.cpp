#include "platform/http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace platform::http {
namespace {

// The clock's second in the form of the Date field, made the plain way.
std::string DateOf(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  return {text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm)};
}

// The text is kept for a second at a time: it must follow the clock into the next second, and
// always be the second of the moment it was asked for (or, read from a coarser clock, the one
// before).
TEST(HttpDate, FollowsTheClockFromSecondToSecond) {
  const std::time_t first = std::time(nullptr);
  const std::string before(HttpDate());
  EXPECT_TRUE(before == DateOf(first) || before == DateOf(first - 1)) << before;
  while (std::time(nullptr) < first + 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::time_t now = std::time(nullptr);
  const std::string after(HttpDate());
  EXPECT_TRUE(after == DateOf(now) || after == DateOf(now - 1)) << after;
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size(), kHttpDateLength);
}

}  // namespace
}  // namespace platform::http
