#pragma once
// Points in time and durations as the log writes them.

#include <chrono>
#include <string>

namespace platform::log {

// Appends "YYYY/MM/DD hh:mm:ss" for t in local time. The text is kept per thread for the second
// it stands for.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Appends d as 0s, 12ns, 412.305µs, 1.5ms, 2s, 1m30s, 1h0m0s.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace platform::log
