#pragma once
// The Date header value of answers.

#include <string_view>

namespace platform::http {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once a
// second on each thread; valid on this thread until the next call.
std::string_view HttpDate();

}  // namespace platform::http
