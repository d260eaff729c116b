// A connection's refusals and limits: the header budget and limit, field values, framing fields,
// bodies left unread, trailers and handlers that throw.

#include "platform/http/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/header_budget.h"
#include "platform/log/log.h"
#include "tests/support/conn_driver.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace conntest;

TEST(Conn, HeadersPastTheBudgetAreRefusedAndSmallOnesStillServed) {
  // A budget for one large header buffer: a second large header is refused as over the limit,
  // while a request that fits the standard buffer never meets the budget.
  HeaderBudget budget(2 << 20);
  TestHandler h;
  auto put = [](Conn& c, const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size() && !c.CloseAfterOutput();) {
      std::span<char> space = c.ReadSpace();
      if (space.empty()) break;
      std::size_t n = std::min(space.size(), bytes.size() - off);
      std::memcpy(space.data(), bytes.data() + off, n);
      c.Received(n);
      off += n;
    }
  };
  const std::string large = "GET /large HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(600 << 10, 'p') + "\r\n";
  auto holder = std::make_unique<Conn>(h, kLimits, &budget);
  put(*holder, large);
  EXPECT_EQ(Written(*holder), "");
  EXPECT_EQ(budget.Held(), 1u << 20);

  {
    Conn refused(h, kLimits, &budget);
    put(refused, large);
    EXPECT_THAT(Written(refused), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(refused.CloseAfterOutput());
    EXPECT_EQ(budget.Held(), 1u << 20) << "the refused connection still holds its buffer";
  }

  Conn small(h, kLimits, &budget);
  put(small, "GET /small HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(8000, 'c') + "\r\n\r\n");
  EXPECT_THAT(Written(small), StartsWith("HTTP/1.1 200 OK\r\n"));

  // The holder finishes its header and is served; its buffer goes back once it is idle.
  put(*holder, "\r\n");
  EXPECT_THAT(Written(*holder), StartsWith("HTTP/1.1 200 OK\r\n"));
  holder->Trim();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"GET /small?", "GET /large?"}));
}

TEST(Conn, FieldValuesAsSentOrTheRequestRefused) {
  // Values are cut at the line's end and trimmed of blanks and tabs; a line that is no field
  // (a stray byte in the name, a control byte in the value, a bare LF) refuses the request,
  // wherever in a long value the byte stands.
  struct Case {
    std::string fields;
    std::string want;  // the value of X as the handler sees it, or the refusal's status
  };
  const std::string a20(20, 'a');
  const std::vector<Case> cases = {
      {"X: a\tb \t\r\n", "[a\tb]"},
      {"X:a\r\n", "[a]"},
      {"x:  \xc3\xa9t\xc3\xa9\r\n", "[\xc3\xa9t\xc3\xa9]"},
      {"X:\r\n", "[]"},
      {"X: " + a20 + "\t" + a20 + "\r\n", "[" + a20 + "\t" + a20 + "]"},
      {"X: a\r\n b\r\n", "[a b]"},
      {"Y: 1\r\nX: " + a20 + "\r\nY: 2\r\n", "[" + a20 + "]"},
      {"X: " + a20 + "\x7f" + "b\r\n", "400"},
      {"X: " + a20 + a20 + "\x01\r\n", "400"},
      {"X: a\x01" + a20 + "\r\n", "400"},
      {"Abcdefghijklmnopqrstuvwxyz_0123456789!#$%&'*+.^`|~-Z: v\r\nX: 1\r\n", "[1]"},
      {"Abcdefghijklmnopqrst(u: v\r\n", "400"},
      {"Abcdefghijklmnopqrst\xc1: v\r\n", "400"},
      {"X : a\r\n", "400"},
      {": a\r\n", "400"},
      {"X\x80: a\r\n", "400"},
      {"X: a\nY: b\r\n", "400"},
      {"X: a\r\nY: b\rZ\r\n", "400"},
  };
  for (const Case& c : cases) {
    TestHandler h;
    h.fn = [](ResponseWriter& w, const Request& r) {
      (void)w.Write(std::string("[").append(r.header().Get("X")).append("]"));
    };
    Result r = Feed(h, "GET / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n");
    if (c.want[0] == '[') {
      EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n")) << c.fields;
      EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n" + c.want)) << c.fields;
    } else {
      EXPECT_THAT(r.out, StartsWith("HTTP/1.1 " + c.want)) << c.fields;
      EXPECT_TRUE(h.seen.empty()) << c.fields;
    }
  }
}

TEST(Conn, WhetherABodylessRequestKeepsTheConnection) {
  struct Case {
    std::string head;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive , CLOSE\r\nHost: h\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: ,close\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n", true},
      {"GET / HTTP/1.0\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: x, keep-alive\r\n", false},
      // HTTP/1.0 is kept open only by a keep-alive in its first Connection field.
      {"GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n", true},
      {"GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n", true},
  };
  for (const Case& c : cases) {
    TestHandler h;
    Result r = Feed(h, c.head + "\r\n");
    EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n")) << c.head;
    EXPECT_EQ(r.closed, c.closed) << c.head;
  }
}

TEST(Conn, FramingFieldsAmongManyOthers) {
  // The body's length and the connection's fate come from their fields wherever they stand,
  // however many there are.
  std::string many;
  for (int i = 0; i < 12; ++i) many += "Connection: keep-alive\r\nX-" + std::to_string(i) + ": v\r\n";
  TestHandler h;
  Result r = Feed(h,
                  "POST /a HTTP/1.1\r\nX-First: 1\r\ncontent-LENGTH: 3\r\nHost: h\r\n\r\nabc"
                  "GET /b HTTP/1.1\r\n" +
                      many +
                      "Host: h\r\n\r\n"
                      "GET /c HTTP/1.1\r\nHost: h\r\nX: 1\r\nConnection: close\r\n\r\n"
                      "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(h.seen, (std::vector<std::string>{"POST /a?", "GET /b?", "GET /c?"}));
  EXPECT_TRUE(r.closed);
}

TEST(Conn, BadChunkAfterTheAnswerClosesWithoutASecondAnswer) {
  // The header arrives first, so the handler answers before the broken chunk is seen; what
  // follows must not be a second answer, which a pipelining client would take for the answer
  // to its next request.
  const std::string input = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string bad : {"zz\r\n", "5\r\nabcde\r\nzz\r\n", "3;\x01\r\nabc\r\n", "3\r\nabcX"}) {
    for (std::size_t step : {std::size_t(1), input.size()}) {
      TestHandler h;
      Result r = Feed(h, input + bad + kGet, step);
      EXPECT_EQ(h.seen.size(), 1u) << bad << " step " << step;
      EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n")) << bad;
      EXPECT_EQ(r.out.find("HTTP/1.1", 1), std::string::npos) << bad << " step " << step;
      EXPECT_TRUE(r.closed) << bad;
    }
  }
}

TEST(Conn, HeaderSplitAfterWholeLinesIsStillOneRequest) {
  // Each piece ends on a line end, so every byte handed over is consumed at once and the loop
  // trims the idle connection in between: a request line or header field read so far must
  // survive that.
  const std::vector<std::string> pieces = {"GET /a?x=1 HTTP/1.1\r\n", "Host: h\r\n", "X: y\r\n", "\r\n"};
  TestHandler h;
  Conn c(h, kLimits);
  std::string out;
  for (const std::string& piece : pieces) {
    std::span<char> space = c.ReadSpace();
    ASSERT_GE(space.size(), piece.size());
    std::memcpy(space.data(), piece.data(), piece.size());
    c.Received(piece.size());
    iovec iov[8];
    std::size_t n = c.Output(iov, 8);
    for (std::size_t i = 0; i < n; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    c.Consumed(out.size());
    c.Trim();
  }
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(h.seen, std::vector<std::string>{"GET /a?x=1"});
  EXPECT_FALSE(c.CloseAfterOutput());
}

TEST(Conn, FirstLineThatIsNoRequestLineIsRefusedWithoutWaitingForTheHeaderEnd) {
  // Most of these hold no end of header, so only the first line can tell; the last is complete
  // but has a version too short to read.
  for (const std::string input : {"GET /\r\n", "GET /de/x HTTP/1.1\nHost: h\n\n", "GET /x HTTP/1.1 extra\r\n",
                                  "\r\n\r\n\r\n\r\n\r\n", "GET /a\nb HTTP/1.1\r\n", "GET / H\r\n", "GET / H\r\n\r\n"}) {
    TestHandler h;
    Result r = Feed(h, input);
    EXPECT_THAT(r.out, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << input;
    EXPECT_TRUE(r.closed) << input;
  }
  // A sound first line waits for the rest of its header.
  TestHandler h;
  Result r = Feed(h, "GET /x HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.closed);
}

TEST(Conn, PartlyReadHeaderKeepsItsBytesWhileAnotherConnectionIsServed) {
  // Two connections of one loop thread: the first has its request line and a field read when
  // the second is answered in full. The first request must still read as it was sent.
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request& r) {
    (void)w.Write(std::string(r.url().path) + " " + std::string(r.header().Get("X-Who")));
  };
  auto put = [](Conn& c, std::string_view bytes) {
    std::span<char> space = c.ReadSpace();
    std::memcpy(space.data(), bytes.data(), bytes.size());
    c.Received(bytes.size());
  };
  Conn first(h, kLimits), second(h, kLimits);
  put(first, "GET /first-connection HTTP/1.1\r\nHost: h\r\nX-Who: first\r\nX-Pad: 1");
  put(second,
      "GET /second-one-takes-the-arena HTTP/1.1\r\nHost: h\r\nX-Who: second-" + std::string(300, 's') + "\r\n\r\n");
  EXPECT_THAT(Written(second),
              testing::EndsWith("\r\n\r\n/second-one-takes-the-arena second-" + std::string(300, 's')));
  put(first, "\r\n\r\n");
  EXPECT_THAT(Written(first), testing::EndsWith("\r\n\r\n/first-connection first"));
}

TEST(Conn, TrailersAfterTheAnswerAreDropped) {
  // Enough fields that the request outgrows the first arena block, so its memory is freed when
  // the answer is queued; the trailer that comes later must not be written there.
  std::string head = "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
  for (int i = 0; i < 300; ++i) head += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  head += "\r\n";
  const std::string body = "3\r\nabc\r\n0\r\nX-Trailer: late\r\nHost: another\r\n\r\n";
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request& r) { (void)w.Write(std::string(r.header().Get("X-Trailer")) + "|"); };
  for (std::size_t step : {head.size(), head.size() + body.size() + kGet.size()}) {
    h.seen.clear();
    Result r = Feed(h, head + body + kGet, step);
    EXPECT_EQ(h.seen.size(), 2u) << step;
    // Trailers are no headers, whether they come with the header or after the answer.
    EXPECT_EQ(r.out.find("late"), std::string::npos) << step;
    EXPECT_FALSE(r.closed) << step;
  }
}

TEST(Conn, HeaderLimit) {
  TestHandler h;
  Limits limits;
  limits.maxHeaderBytes = 4096;
  std::string under = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(3900, 'a') + "\r\n\r\n";
  std::string over = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
  EXPECT_THAT(Feed(h, under, 1000, limits).out, StartsWith("HTTP/1.1 200"));
  Result r = Feed(h, over, 1000, limits);
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
  EXPECT_TRUE(r.closed);
}

TEST(Conn, HeaderLimitHoldsForTheWholeHeader) {
  // From the first byte of the request line to the end of the blank line; a long request line
  // and long fields count together.
  Limits limits;
  limits.maxHeaderBytes = 4096;
  auto request = [](std::size_t total, std::size_t lineShare) {
    std::string line = "GET /" + std::string(lineShare, 'p') + " HTTP/1.1\r\n";
    std::string head = line + "Host: h\r\nX: ";
    return head + std::string(total - head.size() - 4, 'v') + "\r\n\r\n";
  };
  for (std::size_t lineShare : {std::size_t(10), std::size_t(2000), std::size_t(4000)}) {
    for (std::size_t step : {std::size_t(0), std::size_t(100)}) {
      TestHandler h;
      if (lineShare < 4000) {
        EXPECT_THAT(Feed(h, request(4096, lineShare), step, limits).out, StartsWith("HTTP/1.1 200 OK"))
            << lineShare << " " << step;
      }
      Result r = Feed(h, request(4097, lineShare), step, limits);
      EXPECT_THAT(r.out, StartsWith("HTTP/1.1 431 ")) << lineShare << " " << step;
      EXPECT_TRUE(r.closed);
    }
  }
}

// With bytes after the head in the same read, the head's end is found by the scan before the
// parser: the limit holds there as exactly.
TEST(Conn, HeaderLimitHoldsWhenTheBodyComesInTheSameRead) {
  Limits limits;
  limits.maxHeaderBytes = 4096;
  for (std::size_t total : {std::size_t(4096), std::size_t(4097)}) {
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX: ";
    head += std::string(total - head.size() - 4, 'v');
    head += "\r\n\r\n";
    TestHandler h;
    EXPECT_THAT(Feed(h, head + "hello", 0, limits).out, StartsWith(total == 4096 ? "HTTP/1.1 200" : "HTTP/1.1 431"))
        << total;
  }
}

// A head that the field reader leaves to Beast (a folded line) is held to the limit by the head
// scan, as exactly, whether it came whole in one read or piece by piece.
TEST(Conn, HeaderLimitHoldsForAHeadLeftToBeast) {
  Limits limits;
  limits.maxHeaderBytes = 4096;
  for (std::size_t total : {std::size_t(4096), std::size_t(4097)}) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b";
    head += std::string(total - head.size() - 4, 'v');
    head += "\r\n\r\n";
    for (std::size_t step : {std::size_t(0), std::size_t(1000)}) {
      TestHandler h;
      Result r = Feed(h, head, step, limits);
      EXPECT_THAT(r.out, StartsWith(total == 4096 ? "HTTP/1.1 200" : "HTTP/1.1 431")) << total << " " << step;
    }
  }
}

TEST(Conn, LongUnreadBodyClosesAfterTheAnswer) {
  TestHandler h;
  std::string big = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x');
  Result r = Feed(h, big + kGet);
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(r.out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(h.seen.size(), 1u);

  // A short rest is read and dropped, and the connection goes on.
  std::string small = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x');
  TestHandler h2;
  r = Feed(h2, small + kGet, 4096);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(h2.seen.size(), 2u);
}

// A chunked body, whose length nobody knows ahead, is read and dropped after the answer up to
// the discard limit: a body of exactly the limit keeps the connection, one byte more closes it.
TEST(Conn, UnreadChunkedBodyIsDroppedUpToTheDiscardLimitExactly) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "a\r\n0123456789\r\n0\r\n\r\n";
  for (std::size_t over : {std::size_t(0), std::size_t(1)}) {
    Limits limits;
    limits.maxDiscardBytes = body.size() - over;
    TestHandler h;
    // The head alone first, so that it is answered before any of its body comes.
    const Result r = Feed(h, head + body + kGet, head.size(), limits);
    EXPECT_EQ(r.closed, over == 1) << over;
    EXPECT_EQ(h.seen.size(), over == 1 ? 1u : 2u) << over;
  }
}

TEST(Conn, HandlerThatThrowsClosesTheConnectionAndKeepsEarlierAnswers) {
  std::vector<std::string> lines;
  log::SetOutputForTesting([&](std::string_view l) { lines.emplace_back(l); });
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request& r) {
    (void)w.Write("partial");
    if (r.url().path == "/boom") throw std::runtime_error("boom");
    if (r.url().path == "/odd") throw 42;
  };
  for (const char* target : {"/boom", "/odd"}) {
    Result r = Feed(h, kGet + "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n" + kGet);
    EXPECT_EQ(r.out.find("HTTP/1.1"), 0u);
    EXPECT_EQ(r.out.find("HTTP/1.1", 1), std::string::npos);  // one answer only
    EXPECT_TRUE(r.closed);
  }
  log::SetOutputForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "exception while serving \\S+: boom\n"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "exception of unknown type while serving \\S+\n")))
      << lines[1];
}

TEST(Conn, AbsoluteFormTargets) {
  TestHandler h;
  Feed(h, "GET http://example.com/x/y?q HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(h.seen, std::vector<std::string>{"GET /x/y?q"});
}

}  // namespace
}  // namespace platform::http
