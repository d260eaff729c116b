// Hostile and malformed clients against the real binary. After each one, a normal request on a
// new connection must be answered right, and a request the server refused must have left no
// request-log line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Hostile : public e2e::SharedServerTest {
 protected:
  static std::size_t RequestLines() {
    return server->WaitRecords("INFO request ", 0, std::chrono::milliseconds(0)).size();
  }

  // A normal request on a new connection gets its page, and its log line is there.
  static void ExpectServedNormally(const std::string& context) {
    std::size_t before = RequestLines();
    e2e::Response r = e2e::Request(port(), "GET", "/de/still-here", {}, "HTTP/1.1", e2e::kPatience);
    EXPECT_EQ(r.status, 200) << context;
    EXPECT_THAT(r.body, HasSubstr("still-here</h2>")) << context;
    EXPECT_EQ(server->WaitRecords("INFO request ", before + 1, e2e::kPatience).size(), before + 1) << context;
  }
};

struct Sent {
  std::string raw;
  bool closed = false;  // the server closed the connection (we saw its end of stream)
};

// Sends bytes on a new connection and reads what comes back: until the server closes, with
// untilClose; else until `answers` whole answers have come, and then for `quiet` more, in which
// only a faulty server sends anything (a smuggled answer) or closes. What a working server sends
// is waited for, however long a loaded machine takes (e2e::kPatience at most); only what must
// not come is given a time.
Sent SendAndRead(int port, const std::string& bytes, bool untilClose, std::size_t answers,
                 std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
  Sent s;
  int fd = e2e::Connect(port);
  if (fd < 0) return s;
  e2e::SendAll(fd, bytes);
  const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
  char buf[65536];
  for (;;) {
    const bool due = untilClose || e2e::ParseResponses(s.raw).size() < answers;
    const auto wait =
        due ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            : quiet;
    pollfd p{fd, POLLIN, 0};
    if (wait.count() <= 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      s.closed = true;
      break;
    }
    s.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

const std::string kHost = "Host: h\r\n";

std::string Post(const std::string& headers, const std::string& body = "") {
  return "POST /de/x HTTP/1.1\r\n" + kHost + headers + "\r\n" + body;
}

std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\n" + kHost + headers + "\r\n";
}

// A header of exactly total bytes, request line to blank line, long in its line or its fields.
std::string HeaderOfSize(std::size_t total, bool longLine) {
  if (longLine) {
    std::string head = "GET /de/x?q=", tail = " HTTP/1.1\r\n" + kHost + "\r\n";
    return head + std::string(total - head.size() - tail.size(), 'q') + tail;
  }
  std::string head = "GET /de/x HTTP/1.1\r\n" + kHost, out = head;
  std::size_t left = total - head.size() - 2;
  for (int i = 0; left > 0; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    std::size_t overhead = name.size() + 2;
    // Fields of 4000 bytes, and a last one of what is left (never too short for its name).
    std::size_t value = left > 4000 + 2 * overhead ? 4000 : left - overhead;
    out += name + std::string(value, 'v') + "\r\n";
    left -= overhead + value;
  }
  return out + "\r\n";
}

struct Case {
  const char* name;
  std::string bytes;
  int status;           // of the first (or only) answer
  bool refused;         // by the server itself, before any handler: no log line, connection closed
  int logged = 0;       // request-log lines the bytes give when not refused
  bool closes = false;  // the connection closes after the answers although not refused
};

TEST_F(Hostile, MalformedAndAmbiguousRequests) {
  constexpr std::size_t kLimit = 1 << 20;
  const std::vector<Case> cases = {
      // Framing: a body length must be unambiguous, or a front proxy and this server could
      // disagree on where the next request starts. The smuggled request must never be served.
      {"length with chunked",
       Post("Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + Get("/de/smuggled")), 400, true},
      {"chunked with length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", "0\r\n\r\n" + Get("/de/smuggled")), 400, true},
      {"two different lengths", Post("Content-Length: 3\r\nContent-Length: 30\r\n", "abc" + Get("/de/smuggled")), 400,
       true},
      {"negative length", Post("Content-Length: -1\r\n"), 400, true},
      {"signed length", Post("Content-Length: +3\r\n", "abc"), 400, true},
      {"non-numeric length", Post("Content-Length: 3a\r\n", "abc"), 400, true},
      {"length past 64 bits", Post("Content-Length: 99999999999999999999999\r\n"), 400, true},
      {"chunked not last", Post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 501, true},
      {"unknown coding before chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501, true},
      {"chunked spelt wrong", Post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + Get("/de/smuggled")), 501, true},
      {"chunked twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400, true},
      {"chunk size not hex", Post("Transfer-Encoding: chunked\r\n", "zz\r\n"), 400, true},
      {"negative chunk size", Post("Transfer-Encoding: chunked\r\n", "-1\r\n"), 400, true},
      {"chunk size past 64 bits", Post("Transfer-Encoding: chunked\r\n", "fffffffffffffffffff\r\n"), 400, true},
      {"chunk size with 0x", Post("Transfer-Encoding: chunked\r\n", "0x3\r\nabc\r\n0\r\n\r\n"), 400, true},
      {"blank after chunk size", Post("Transfer-Encoding: chunked\r\n", "3 \r\nabc\r\n0\r\n\r\n"), 400, true},
      {"chunk longer than its size", Post("Transfer-Encoding: chunked\r\n", "3\r\nabcX0\r\n\r\n"), 400, true},
      {"extension with a control byte", Post("Transfer-Encoding: chunked\r\n", "3;\x01\r\nabc\r\n0\r\n\r\n"), 400,
       true},
      {"extension without a name", Post("Transfer-Encoding: chunked\r\n", "3;\r\nabc\r\n0\r\n\r\n"), 400, true},
      // Header syntax.
      {"field without colon", Get("/de/x", "NoColon\r\n"), 400, true},
      {"blank before colon", Get("/de/x", "X-A : b\r\n"), 400, true},
      {"empty field name", Get("/de/x", ": b\r\n"), 400, true},
      {"NUL in a value", Get("/de/x", std::string("X: a\0b\r\n", 8)), 400, true},
      {"NUL in the target", std::string("GET /de/x\0y HTTP/1.1\r\n", 22) + kHost + "\r\n", 400, true},
      {"bare CR in a field", Get("/de/x", "X: a\rb\r\n"), 400, true},
      {"bare CR in the request line", "GET /de/x\rHTTP/1.1\r\n" + kHost + "\r\n", 400, true},
      {"bare LF line ends", "GET /de/x HTTP/1.1\n" + std::string("Host: h\n\n"), 400, true},
      {"folding right after the request line", "GET /de/x HTTP/1.1\r\n folded\r\n" + kHost + "\r\n", 400, true},
      // Obsolete line folding inside the header is read as one value with a blank, as allowed.
      {"obsolete line folding", Get("/de/folded", "X-A: a\r\n b\r\n"), 200, false, 1},
      // Size limits: 1 MiB from the request line to the blank line.
      {"request line just under the limit", HeaderOfSize(kLimit, true), 200, false, 1},
      {"request line just over the limit", HeaderOfSize(kLimit + 1, true), 431, true},
      {"header block just under the limit", HeaderOfSize(kLimit, false), 200, false, 1},
      {"header block just over the limit", HeaderOfSize(kLimit + 1, false), 431, true},
      // Other protocols and versions.
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, true},
      {"HTTP/0.9 request", "GET /\r\n", 400, true},
      {"HTTP/1.2, served as 1.1", "GET /de/x HTTP/1.2\r\n" + kHost + "\r\n", 200, false, 1},
      {"HTTP/1.9, served as 1.1", "GET /de/x HTTP/1.9\r\n" + kHost + "\r\n", 200, false, 1},
      {"HTTP/2.0", "GET /de/x HTTP/2.0\r\n" + kHost + "\r\n", 505, true},
      {"HTTP/0.9 with a version", "GET /de/x HTTP/0.9\r\n" + kHost + "\r\n", 505, true},
      {"lowercase version", "GET /de/x http/1.1\r\n" + kHost + "\r\n", 400, true},
      {"missing Host", "GET /de/x HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET /de/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"blank in the Host", "GET /de/x HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"slash in the Host", "GET /de/x HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, true},
      {"user in the Host", "GET /de/x HTTP/1.1\r\nHost: u@h\r\n\r\n", 400, true},
      {"malformed Host of HTTP/1.0", "GET /de/x HTTP/1.0\r\nHost: a b\r\n\r\n", 400, true},
      {"IPv6 literal and port as Host", "GET /de/x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, false, 1},
      {"empty Host", "GET /de/x HTTP/1.1\r\nHost:\r\n\r\n", 200, false, 1},
      // Empty lines before a request line, a few of them, are skipped.
      {"empty lines before the first request", "\r\n\r\n" + Get("/de/x"), 200, false, 1},
      {"bare LF empty lines before the first request", "\n\n" + Get("/de/x"), 200, false, 1},
      {"line end after a body", Post("Content-Length: 3\r\n", "abc\r\n" + Get("/de/after")), 404, false, 2},
      {"too many empty lines", "\r\n\r\n\r\n\r\n\r\n" + Get("/de/x"), 400, true},
      {"CR alone before a request", "\r" + Get("/de/x"), 400, true},
      // Target forms: an absolute form is served by its path; the host never matters.
      {"absolute form", Get("http://evil.example/de/x"), 200, false, 1},
      {"absolute form without path", Get("http://evil.example"), 307, false, 1},
      {"authority form", "CONNECT evil.example:443 HTTP/1.1\r\n" + kHost + "\r\n", 400, true},
      {"authority form with GET", Get("evil.example:443"), 400, true},
      {"UTF-8 in the target", Get("/de/caf\xc3\xa9"), 200, false, 1},
      {"invalid UTF-8 in the target", Get("/de/\xff\xfe"), 200, false, 1},
      {"control byte in the target", Get("/de/\x01"), 400, true},
      {"escape byte in the target", Get("/de/\x1b[31m"), 400, true},
      {"DEL in the target", Get("/de/\x7f"), 400, true},
      {"tab in the target", Get("/de/a\tb"), 400, true},
      {"blank in the target", Get("/de/a b"), 400, true},
      {"malformed escape in the target", Get("/de/%zz"), 400, true},
      // Bodies the handlers never read.
      {"long body never sent", Post("Content-Length: 300000\r\n", std::string(1000, 'b')), 404, false, 1, true},
      {"Expect: 100-continue", Post("Expect: 100-continue\r\nContent-Length: 5\r\n"), 404, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = RequestLines();
    Sent s = SendAndRead(port(), c.bytes, c.refused || c.closes, static_cast<std::size_t>(c.logged));
    auto rs = e2e::ParseResponses(s.raw);
    ASSERT_FALSE(rs.empty()) << "no answer: " << s.raw.substr(0, 200);
    EXPECT_EQ(rs[0].status, c.status) << rs[0].statusLine;
    EXPECT_THAT(s.raw, Not(HasSubstr("smuggled")));
    if (c.refused) {
      EXPECT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].Header("Connection").value_or(""), "close");
      EXPECT_TRUE(s.closed);
      EXPECT_EQ(RequestLines(), before);
    } else {
      EXPECT_EQ(server->WaitRecords("INFO request ", before + c.logged, e2e::kPatience).size(), before + c.logged);
      EXPECT_EQ(s.closed, c.closes);
      if (c.closes) {
        EXPECT_EQ(rs.back().Header("Connection").value_or(""), "close");
      }
    }
    // The interim answer is never sent: the client is told the final answer (and that the
    // connection closes) instead of being asked for a body nobody reads.
    EXPECT_THAT(s.raw, Not(HasSubstr("100 Continue")));
    ExpectServedNormally(c.name);
  }
  for (const std::string& record : server->LogRecords()) EXPECT_THAT(record, Not(HasSubstr("smuggled")));
}

TEST_F(Hostile, RequestSentInPiecesAtLineEnds) {
  // The request line alone, then each field, each in a write of its own with a pause, so that
  // the server has read everything it was sent every time it waits.
  int fd = e2e::Connect(port());
  ASSERT_GE(fd, 0);
  for (const std::string piece : {"GET /de/pieces HTTP/1.1\r\n", "Host: h\r\n", "HX-Request: true\r\n", "\r\n"}) {
    ASSERT_TRUE(e2e::SendAll(fd, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto rs = e2e::ParseResponses(e2e::ReadUntilClose(fd, std::chrono::milliseconds(500)));
  ::close(fd);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(rs[0].body, "<h2>pieces</h2>");
}

TEST_F(Hostile, ThousandPipelinedRequestsAreAnsweredInOrder) {
  constexpr int kCount = 1000;
  std::string all;
  for (int i = 0; i < kCount; ++i) {
    // Alternate redirects and fragments, so answers of two kinds and lengths interleave.
    if (i % 2 == 0) all += Get("/p" + std::to_string(i));
    else all += Get("/de/p" + std::to_string(i), "HX-Request: true\r\n");
  }
  all += Get("/de/last", "Connection: close\r\n");
  std::size_t before = RequestLines();
  int fd = e2e::Connect(port());
  ASSERT_GE(fd, 0);
  // Sent from a thread of its own: the server stops reading while its answers wait to be read.
  std::thread writer([&] { e2e::SendAll(fd, all); });
  std::string raw = e2e::ReadUntilClose(fd, std::chrono::milliseconds(5000));
  writer.join();
  ::close(fd);
  auto rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), static_cast<std::size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    std::string id = "p";
    id += std::to_string(i);
    if (i % 2 == 0) {
      EXPECT_EQ(rs[i].status, 302) << i;
      EXPECT_EQ(rs[i].Header("Location").value_or(""), "/de/" + id) << i;
    } else {
      EXPECT_EQ(rs[i].status, 200) << i;
      EXPECT_EQ(rs[i].body, "<h2>" + id + "</h2>") << i;
    }
  }
  EXPECT_EQ(rs[kCount].body.find("<h2>last</h2>") != std::string::npos, true);
  EXPECT_EQ(server->WaitRecords("INFO request ", before + kCount + 1).size(), before + kCount + 1);
}

}  // namespace
