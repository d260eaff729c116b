// Answers of the metrics listener (see answer.h).

#include "platform/metrics/answer.h"

#include "platform/metrics/exposition.h"

namespace platform::metrics {

namespace {

// Puts together status line, headers and body. The extra text must be empty or whole header lines,
// each with its CR LF, because the Connection header follows it directly.
std::string Whole(std::string_view status, std::string_view contentType, std::string_view extra,
                  std::string_view body) {
  std::string a;
  a.reserve(160 + body.size());
  a.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(contentType);
  a.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  a.append("\r\n").append(extra).append("Connection: close\r\n\r\n").append(body);
  return a;
}

// The status must start with a three-digit code and a blank: substr(4) drops them, so "404 Not
// Found" gives the body "Not Found" and a line feed.
std::string Plain(std::string_view status, std::string_view extra = {}) {
  std::string body(status.substr(4));
  body.push_back('\n');
  return Whole(status, "text/plain; charset=utf-8", extra, body);
}

}  // namespace

// Looks after each line feed for a second one or a CR LF. When the bytes stop after that CR the
// result is still 0, so the caller can try again with more bytes.
std::size_t HeadEnd(std::string_view bytes) {
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    const std::size_t next = i + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
  }
  return 0;
}

// The path is judged before the method, so POST to an unknown path gets 404 and not 405. The
// source is called only once every check has passed.
std::string AnswerTo(std::string_view head, const Source& source) {
  // The request line: METHOD SP TARGET SP HTTP/1.x
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Covers an empty method, a missing second blank and an empty target. Without a first blank sp2
  // is npos too, so the one test catches both.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return Plain("400 Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes in any further blanks, which then fail the length check of 8.
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
    return Plain("400 Bad Request");
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return Plain("404 Not Found");
  if (method != "GET") return Plain("405 Method Not Allowed", "Allow: GET\r\n");
  return Whole("200 OK", kContentType, {}, source());
}

std::string AnswerTooLarge() { return Plain("431 Request Header Fields Too Large"); }

}  // namespace platform::metrics
