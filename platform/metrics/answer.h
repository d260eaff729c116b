#pragma once
// What the metrics listener answers a request with, apart from any socket.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/metrics/listener.h"

namespace platform::metrics {

// Where the head in bytes ends (past its blank line), or 0 while it is not whole. A bare line
// feed ends a line as well as CR LF.
std::size_t HeadEnd(std::string_view bytes);

// The whole answer to a request head: "GET /metrics" (any query, HTTP/1.x) gets 200 and the
// source's text; another path 404, another method on it 405, a head that is no request 400.
// Every answer is plain text, has its length and closes the connection.
std::string AnswerTo(std::string_view head, const Source& source);

// The answer to a head longer than kMaxScrapeHead.
std::string AnswerTooLarge();

}  // namespace platform::metrics
