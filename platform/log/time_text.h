#pragma once
// Points in time and durations as the log writes them.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

// Appends "YYYY/MM/DD hh:mm:ss" for t in local time. The text is kept per thread for the second
// it stands for.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
// The same text, as the calling thread keeps it: valid until its next call of either.
std::string_view TimeText(std::chrono::system_clock::time_point t);
// TimeText of now, from the coarse real-time clock (less than a clock tick behind): what every
// line of the log asks for.
std::string_view TimeTextNow();

// The longest text FormatDuration writes.
inline constexpr std::size_t kDurationMax = 40;
// Writes d as AppendDuration does to out, which has room for kDurationMax bytes; gives the length.
std::size_t FormatDuration(char* out, std::chrono::nanoseconds d);

// Appends d as 0s, 12ns, 412.305µs, 1.5ms, 2s, 1m30s, 1h0m0s.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace platform::log
