/*
 * Checks the log's duration and time texts against fixed expectations. The time test sets the
 * process's TZ to a fixed offset and puts the old value back at the end. The order of its rows
 * matters, because the text is kept per thread for one second: neighbouring rows share a second,
 * move on and go back, which reaches both the kept and the remade text.
 */
#include "platform/log/time_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

std::string Dur(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Rows sit on both sides of each change of unit. INT64_MIN has no positive counterpart in 64 bits,
// so its row ends in 808 where INT64_MAX ends in 807.
TEST(AppendDuration, PicksUnitAndTrimsDecimals) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {2us, "2µs"},
      {412305ns, "412.305µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-12ns, "-12ns"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dur(c.in), c.want) << c.in.count() << "ns";
}

TEST(AppendTime, LocalTimeCachedPerSecond) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the string that getenv points to.
  const std::string saved = old ? old : "";
  // A fixed-offset zone needs no zone database: two hours east of UTC.
  setenv("TZ", "QQQ-2", 1);
  // Needed after each change of TZ, as localtime_r need not read the variable again by itself.
  tzset();

  const auto at = [](std::int64_t secs, std::chrono::nanoseconds extra = 0ns) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + extra);
  };
  const struct {
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {
      {at(1766325787), "2025/12/21 16:03:07"},
      {at(1766325787, 999ms), "2025/12/21 16:03:07"},  // no fraction, and no rounding up
      {at(1766325788), "2025/12/21 16:03:08"},
      {at(1766325787), "2025/12/21 16:03:07"},  // going back a second recomputes too
      {at(1704060000), "2024/01/01 00:00:00"},  // year, month and day roll over
      {at(1709248332), "2024/03/01 01:12:12"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that AppendTime adds to the string and doesn't replace it.
    std::string out = "x";
    AppendTime(out, c.t);
    EXPECT_EQ(out, std::string("x") + c.want);
  }

  // Here the old pointer only tells an unset TZ from an empty one.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace platform::log
