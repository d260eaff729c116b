/*
 * Checks the metrics listener's request handling without a socket: where a head ends, which answer
 * it gets, and how a listen address is read. Heads are passed as literal text with a source that
 * returns a fixed body, so an answer can be taken apart into status line, headers and body. Each
 * table goes on after a failed row and names the row's input.
 */
#include "platform/metrics/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/metrics/listener.h"

namespace platform::metrics {
namespace {

// The result counts the blank line but not what follows: 21 bytes of request line and 7 of Host,
// each with CR LF, plus the last CR LF make 34, and "rest" is left out.
TEST(HeadEnd, FindsTheBlankLineInEitherForm) {
  EXPECT_EQ(HeadEnd("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nrest"), 34u);
  EXPECT_EQ(HeadEnd("GET /metrics HTTP/1.0\n\n"), 23u);
  EXPECT_EQ(HeadEnd("GET /metrics HTTP/1.1\r\nHost: x\r\n"), 0u);
  EXPECT_EQ(HeadEnd(""), 0u);
}

// The rows also fix the order of the checks: POST to /x expects 404, while POST to /metrics
// expects 405. The path must match exactly, so a trailing slash is not found, but a query is
// ignored.
TEST(AnswerTo, Table) {
  const Source source = [] { return std::string("up 1\n"); };
  struct Case {
    const char* head;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
      {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"POST /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Not Found\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET /metrics HTTP/1.9\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},  // any 1.x, as the server takes it
      {"GET /metrics HTTP/1.x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {" /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"GET  HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
  };
  for (const Case& c : cases) {
    const std::string a = AnswerTo(c.head, source);
    EXPECT_EQ(a.substr(0, a.find("\r\n")), c.statusLine) << c.head;
    // The first blank line ends the headers, so the body starts four bytes after it is found.
    const std::size_t body = a.find("\r\n\r\n") + 4;
    EXPECT_EQ(a.substr(body), c.body) << c.head;
    // The expected length is counted from the answer itself, and the line ends on both sides keep
    // a longer number from matching.
    EXPECT_NE(a.find("\r\nContent-Length: " + std::to_string(a.size() - body) + "\r\n"), std::string::npos);
    EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  const std::string ok = AnswerTo("GET /metrics HTTP/1.1\r\n\r\n", source);
  EXPECT_NE(ok.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(AnswerTo("PUT /metrics HTTP/1.1\r\n\r\n", source).find("\r\nAllow: GET\r\n"), std::string::npos);
}

// A port alone expects the loopback host. Ports run from 1 to 65535 in plain decimal, without
// sign, blank or hex prefix, and an IPv6 host needs brackets, as its own colons would hide where
// the port begins.
TEST(ParseListenAddress, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"9100", true, "127.0.0.1", 9100},
      {"0.0.0.0:9100", true, "0.0.0.0", 9100},
      {"localhost:1", true, "localhost", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"[::]:9100", true, "::", 9100},
      {"", false, "", 0},
      {"0", false, "", 0},
      {"65536", false, "", 0},
      {"+9100", false, "", 0},
      {"-1", false, "", 0},
      {" 9100", false, "", 0},
      {"9100 ", false, "", 0},
      {":9100", false, "", 0},
      {"::1:9100", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"x:0x10", false, "", 0},
  };
  for (const Case& c : cases) {
    ListenAddress a;
    EXPECT_EQ(ParseListenAddress(c.text, &a), c.ok) << c.text;
    // Host and port in a refused row are only fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace platform::metrics
