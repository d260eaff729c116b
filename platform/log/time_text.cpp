// The log's dates and durations (see time_text.h).
//
//   TimeCache, TimeTextOf                    the date and time, made once per second and thread
//   AppendTime, TimeText, TimeTextNow        what the log calls
//   AppendDuration, FormatDuration           a duration with its unit

#include "platform/log/time_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

namespace platform::log {
namespace {

struct TimeCache {
  std::int64_t second = INT64_MIN;
  char text[32];
  std::size_t size = 0;
};
thread_local TimeCache timeCache;

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

std::string_view TimeTextOf(std::int64_t secs) {
  TimeCache& c = timeCache;
  if (c.second != secs) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return "0000/00/00 00:00:00";
    char* p = c.text;
    int year = tm.tm_year + 1900;
    if (year >= 0 && year <= 9999) {
      p[0] = static_cast<char>('0' + year / 1000);
      p[1] = static_cast<char>('0' + year / 100 % 10);
      Put2(p + 2, year % 100);
      p += 4;
    } else {
      p = std::to_chars(p, c.text + 12, year).ptr;
    }
    *p++ = '/';
    Put2(p, tm.tm_mon + 1);
    p[2] = '/';
    Put2(p + 3, tm.tm_mday);
    p[5] = ' ';
    Put2(p + 6, tm.tm_hour);
    p[8] = ':';
    Put2(p + 9, tm.tm_min);
    p[11] = ':';
    Put2(p + 12, tm.tm_sec);
    c.size = static_cast<std::size_t>(p + 14 - c.text);
    c.second = secs;
  }
  return {c.text, c.size};
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) { out += TimeText(t); }

std::string_view TimeText(std::chrono::system_clock::time_point t) {
  return TimeTextOf(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::string_view TimeTextNow() {
  // The coarse clock, as the Date field of an answer reads it: it comes without reading the
  // time counter, which every line would otherwise pay for, and it lags by less than a clock
  // tick, which a time to the second shows only in the first milliseconds of a second. Its
  // seconds need no division.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return TimeTextOf(ts.tv_sec);
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[kDurationMax];
  out.append(buf, FormatDuration(buf, d));
}

std::size_t FormatDuration(char* out, std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  // The magnitude as unsigned, so the most negative duration has one too.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (u == 0) {
    out[0] = '0';
    out[1] = 's';
    return 2;
  }
  char buf[kDurationMax];
  char* const end = buf + sizeof buf;
  char* w = end;

  // Writes the low prec digits of u as a fraction, trailing zeros (and a bare point) dropped,
  // and leaves the integer part in u.
  auto frac = [&](int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) *--w = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) *--w = '.';
  };
  auto integer = [&](std::uint64_t x) {
    do {
      *--w = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x != 0);
  };
  auto unit = [&](std::string_view s) {
    w -= s.size();
    std::memcpy(w, s.data(), s.size());
  };

  if (u < 1'000'000'000) {
    if (u < 1'000) {
      unit("ns");
    } else if (u < 1'000'000) {
      unit("\xc2\xb5s");  // µs, with the micro sign
      frac(3);
    } else {
      unit("ms");
      frac(6);
    }
    integer(u);
  } else {
    unit("s");
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      unit("m");
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        unit("h");
        integer(u);
      }
    }
  }
  if (v < 0) *--w = '-';
  const auto n = static_cast<std::size_t>(end - w);
  std::memcpy(out, w, n);
  return n;
}

}  // namespace platform::log
