#pragma once
// The Date header value of answers.

#include <cstddef>
#include <string_view>

namespace platform::http {

// The longest text HttpDate gives ("Sun, 06 Nov 1994 08:49:37 GMT" is 29; a year past 9999 would
// take more).
inline constexpr std::size_t kMaxHttpDateLength = 31;
// The length of every HttpDate of a four-digit year.
inline constexpr std::size_t kHttpDateLength = 29;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once a
// second on each thread; valid on this thread until the next call.
std::string_view HttpDate();

}  // namespace platform::http
