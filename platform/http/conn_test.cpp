// A connection's answers: framing, pipelining, keep-alive, HEAD and the statuses without a body.

#include "platform/http/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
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

// The default handler answers five bytes, "hello", without a flush, so the length is known when
// the head is committed. HTTP/1.1 connections stay open unless one side says otherwise, hence
// closed is expected to be false.
TEST(Conn, AnswersWithLengthTypeAndDate) {
  TestHandler h;
  Result r = Feed(h, kGet);
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 5\r\n"));
  // The leading line break shows that Date begins a field line of its own and is not merely part
  // of another field's value.
  EXPECT_THAT(r.out, HasSubstr("\r\nDate: "));
  EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\nhello"));
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(h.seen, std::vector<std::string>{"GET /a?x=1"});
}

// The answers to the input fed without a step serve as the reference for every other split. Step 1
// ends a read after each byte, so parsing must be able to stop and resume inside a line end, a
// chunk size or a body; the larger steps make reads that straddle two parts of a request.
TEST(Conn, EverySplitPointGivesTheSameAnswers) {
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request& r) {
    (void)w.Write("<!doctype html>");
    // The flush commits the head before the path is written, so the chunk boundaries of the
    // answers are compared as well as their text.
    w.Flush();
    (void)w.Write(r.url().path);
  };
  // With empty lines before the first request and after a body, which are skipped.
  std::string input = "\r\n" + kGet + "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc\r\n" +
                      "GET /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n" +
                      kGet;
  // Dates are left out of the comparison because the runs may fall into different seconds.
  std::string whole = NoDate(Feed(h, input).out);
  ASSERT_EQ(h.seen.size(), 4u);
  for (std::size_t step : {1, 2, 3, 7, 13}) {
    // The handler is shared by all the runs and adds to seen on each request, so the list must be
    // emptied for the count of 4 to hold for this run alone.
    h.seen.clear();
    EXPECT_EQ(NoDate(Feed(h, input, step).out), whole) << "step " << step;
    EXPECT_EQ(h.seen.size(), 4u);
  }
}

TEST(Conn, PipelinedAnswersComeInOrderAndBodiesAreSkipped) {
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request& r) { (void)w.Write(r.url().path); };
  // The handler never reads the ten digits of the POST. The connection has to skip exactly
  // Content-Length bytes, or the parse of GET /3 would start inside the body.
  std::string input =
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n";
  Result r = Feed(h, input);
  // Each pattern is the blank line that ends a head followed directly by the path as body, so it
  // matches an answer's body and nothing in its fields.
  std::size_t p1 = r.out.find("\r\n\r\n/1"), p2 = r.out.find("\r\n\r\n/2"), p3 = r.out.find("\r\n\r\n/3");
  ASSERT_NE(p1, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_EQ(h.seen.size(), 3u);
}

TEST(Conn, FlushedAnswersAreChunkedForHttp11AndCloseDelimitedFor10) {
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request&) {
    (void)w.Write("<h2>x</h2>");
    w.Flush();
    (void)w.Write("more");
  };
  Result r11 = Feed(h, kGet);
  EXPECT_THAT(r11.out, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(r11.out, Not(HasSubstr("Content-Length")));
  // Each flush, and the end of the handler, closes a chunk whose size is in hex: the markup has 10
  // bytes, so "a", and "more" has 4. The chunk of size 0 ends the body, which is what lets the
  // connection stay open.
  EXPECT_THAT(r11.out, testing::EndsWith("\r\n\r\na\r\n<h2>x</h2>\r\n4\r\nmore\r\n0\r\n\r\n"));
  EXPECT_FALSE(r11.closed);

  // HTTP/1.0 knows no chunked coding, and the flush came before the length was known, so only
  // closing the connection can mark the end of this body.
  Result r10 = Feed(h, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(r10.out, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(r10.out, testing::EndsWith("\r\n\r\n<h2>x</h2>more"));
  EXPECT_TRUE(r10.closed);
}

// WriteAndFlush's bytes need only live during the call: each is overwritten once it returns.
TEST(Conn, WriteAndFlushAnswersAsAWriteThenAFlush) {
  auto serve = [](bool together) {
    return [together](ResponseWriter& w, const Request&) {
      // Takes its bytes by value, so that it owns the buffer it overwrites below. The assertions
      // inside need a function returning void, which this lambda is.
      auto send = [&](std::string bytes) {
        if (together) {
          ASSERT_FALSE(w.WriteAndFlush(bytes));
        } else {
          ASSERT_FALSE(w.Write(bytes));
          w.Flush();
        }
        // A writer that kept a reference to the bytes past the call would now send '#', which the
        // check for that character at the end of the test would find.
        bytes.assign(bytes.size(), '#');
      };
      (void)w.Write("<!DOC");
      // The doctype is split between the held "<!DOC" and this piece, so neither piece alone is
      // enough to recognise the type as HTML.
      send("TYPE html><p>" + std::string(600, 'a'));
      (void)w.Write("more");
      send(std::string(3000, 'b'));
    };
  };
  TestHandler together, apart;
  together.fn = serve(true);
  apart.fn = serve(false);
  // The second input is HTTP/1.0, so both ways of writing are compared for chunked and for
  // close-delimited answers.
  for (const std::string& input : {kGet, std::string("GET / HTTP/1.0\r\n\r\n")}) {
    const std::string out = NoDate(Feed(together, input).out);
    EXPECT_EQ(out, NoDate(Feed(apart, input).out)) << input;
    // The type is sniffed across the pieces held before the commit.
    EXPECT_THAT(out, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(out, Not(HasSubstr("#")));
  }
}

// More pieces than the writer holds in itself, copied and static ones mixed, keep their order
// whether the answer is committed at the end or flushed into one chunk.
TEST(Conn, ManyHeldPiecesGoOutInOrder) {
  // Has static storage because WriteStatic refers to the bytes instead of copying them, and they
  // are still read after the handler has returned.
  static const std::string kStatic(600, 's');
  for (const bool flush : {false, true}) {
    TestHandler h;
    h.fn = [flush](ResponseWriter& w, const Request&) {
      for (int i = 0; i < 9; ++i) {
        std::string piece = "<0>";
        piece[1] = static_cast<char>('0' + i);
        (void)w.Write(piece);
        // Write must have copied the piece by now; a kept reference would put "###" into the
        // answer.
        piece.assign(piece.size(), '#');
        if (i == 4) (void)w.WriteStatic(kStatic);
      }
      if (flush) w.Flush();
    };
    const std::string body = "<0><1><2><3><4>" + kStatic + "<5><6><7><8>";
    // Nine pieces of 3 bytes and the static 600 make 627 bytes. Unflushed, that is the
    // Content-Length; flushed, it is one chunk of size 273 in hex (2*256 + 7*16 + 3).
    const std::string want = flush ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 627\r\n";
    const std::string out = Feed(h, kGet).out;
    EXPECT_THAT(out, HasSubstr(want)) << flush;
    EXPECT_THAT(out, testing::EndsWith(flush ? "\r\n\r\n273\r\n" + body + "\r\n0\r\n\r\n" : "\r\n\r\n" + body))
        << flush;
  }
}

TEST(Conn, Http10KeepAliveWhenTheLengthIsKnown) {
  TestHandler h;
  // HTTP/1.0 closes by default, so staying open takes both the client's request for it and a known
  // length, by which the client can tell where the answer ends.
  Result r = Feed(h, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(r.out, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_FALSE(r.closed);
}

TEST(Conn, HeadGetsHeadersWithoutBody) {
  TestHandler h;
  // The length is the one a GET would get, although none of the five bytes is sent.
  Result r = Feed(h, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n"));
  // Even a flushed answer carries no chunk framing here, not so much as the final "0" chunk. The
  // written bytes still count for sniffing the type, although they are dropped.
  h.fn = [](ResponseWriter& w, const Request&) {
    (void)w.Write("<!doctype html>");
    w.Flush();
  };
  r = Feed(h, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(r.out, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("chunked")));
  EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n"));
}

// Status lines are prepared for the statuses with a phrase; any other status is written out with
// a text in place of the phrase.
TEST(Conn, StatusLines) {
  const struct {
    int status;
    std::string_view line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {301, "HTTP/1.1 301 Moved Permanently\r\n"},
      {308, "HTTP/1.1 308 Permanent Redirect\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {600, "HTTP/1.1 600 status code 600\r\n"},
      {1000, "HTTP/1.1 1000 status code 1000\r\n"},
  };
  for (const auto& c : cases) {
    TestHandler h;
    h.fn = [&](ResponseWriter& w, const Request&) { w.WriteHeader(c.status); };
    EXPECT_THAT(Feed(h, kGet).out, StartsWith(std::string(c.line))) << c.status;
  }
  // Every line of the table is its status and phrase.
  for (int status = 100; status < 600; ++status) {
    const std::string_view text = StatusText(status);
    const std::string want =
        text.empty() ? "" : "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) + "\r\n";
    // A status without a phrase must give an empty line, not a partial one. The writer then
    // composes the line itself, as the cases 299, 600 and 1000 above show.
    EXPECT_EQ(StatusLine(status), want) << status;
  }
}

TEST(Conn, StatusesWithoutBody) {
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request&) {
    // A 304 never has a body, so the write that follows must leave no trace: neither its bytes nor
    // a length computed from them.
    w.WriteHeader(304);
    (void)w.Write("ignored");
  };
  Result r = Feed(h, kGet);
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 304 Not Modified\r\n"));
  EXPECT_THAT(r.out, testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Content-Length")));
}

TEST(Conn, HeaderValuesCannotStartNewLines) {
  TestHandler h;
  // CR and LF each become one blank, so the value keeps its length and the would-be second field
  // stays inside X-Test, after two blanks.
  h.fn = [](ResponseWriter& w, const Request&) { w.Headers().Set("X-Test", "a\r\nSet-Cookie: b"); };
  EXPECT_THAT(Feed(h, kGet).out, HasSubstr("X-Test: a  Set-Cookie: b\r\n"));
}

// Values are checked in blocks and words of several bytes: a line break in any place of values of
// any length up to a few blocks, and two in one value, become blanks.
TEST(Conn, LineBreaksInValuesAreBlankedWhereverTheyLie) {
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const char* breaks : {"\r", "\n", "\r\n"}) {
        std::string value(len, 'v'), want(len, 'v');
        // The pair is cut at the end of the value: with len 5 and at 4 only the CR fits, so a
        // break in the last byte is covered too. Each replaced byte has its blank at the same
        // index of want.
        for (std::size_t i = 0; breaks[i] && at + i < len; ++i) value[at + i] = breaks[i], want[at + i] = ' ';
        TestHandler h;
        h.fn = [&](ResponseWriter& w, const Request&) { w.Headers().Set("X-Test", value); };
        EXPECT_THAT(Feed(h, kGet).out, HasSubstr("\r\nX-Test: " + want + "\r\n")) << "length " << len << " at " << at;
      }
    }
  }
}

// Names are checked in words for the bytes nearly all names have (letters, digits and '-'):
// each byte at the edges of those ranges, in each place of names of 1 to 20 bytes, keeps the
// field when it is a token byte and drops it when it is not.
TEST(Conn, FieldNamesOfEveryLengthKeepTokenBytesOnly) {
  // '@', '[', '`', '{', '/' and ':' are the direct neighbours of the letter and digit ranges. 0x0d
  // becomes '-' (0x2d) when bit 0x20 is set, and 0xc1 and 0xe1 are 'A' and 'a' with the top bit
  // set, so a word-wise check that folds case or ignores the top bit would wrongly accept them.
  const struct {
    char byte;
    bool token;
  } bytes[] = {{'a', true},  {'z', true},  {'A', true},  {'Z', true},     {'0', true},     {'9', true},    {'-', true},
               {'!', true},  {'_', true},  {'~', true},  {'@', false},    {'[', false},    {'`', true},    {'{', false},
               {'/', false}, {':', false}, {' ', false}, {'\x0d', false}, {'\xc1', false}, {'\xe1', false}};
  for (std::size_t len = 1; len <= 20; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const auto& b : bytes) {
        std::string name(len, 'n');
        name[at] = b.byte;
        TestHandler h;
        h.fn = [&](ResponseWriter& w, const Request&) { w.Headers().Set(name, "v"); };
        const std::string out = Feed(h, kGet).out;
        // Compares in both directions: a token byte must leave the complete field line in the
        // answer, and any other byte must remove it.
        EXPECT_EQ(out.find("\r\n" + name + ": v\r\n") != std::string::npos, b.token)
            << "length " << len << " byte " << int(static_cast<unsigned char>(b.byte)) << " at " << at;
      }
    }
  }
}

// The same checks against their general rule for every byte value: in every place of names of
// 1 to 20 bytes and of values of 1 to 40, one answer per byte value. A name is kept exactly when
// all its bytes are token bytes; a value goes out as it is but for CR and LF, which are blanked.
TEST(Conn, FieldsOfEveryByteInEveryPlaceFollowTheGeneralRule) {
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::vector<std::pair<std::string, std::string>> names, values;
    for (std::size_t len = 1; len <= 20; ++len)
      for (std::size_t at = 0; at < len; ++at) {
        std::string name(len, 'n');
        name[at] = byte;
        names.emplace_back(name, std::to_string(len) + "-" + std::to_string(at));
      }
    for (std::size_t len = 1; len <= 40; ++len)
      for (std::size_t at = 0; at < len; ++at) {
        std::string value(len, 'v');
        value[at] = byte;
        values.emplace_back(std::to_string(len) + "-" + std::to_string(at) + "-X", value);
      }
    TestHandler h;
    h.fn = [&](ResponseWriter& w, const Request&) {
      for (const auto& [name, value] : names) w.Headers().Add(name, value);
      for (const auto& [name, value] : values) w.Headers().Add(name, value);
    };
    const std::string out = Feed(h, kGet).out;
    std::set<std::string_view> lines;
    for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.insert(std::string_view(out).substr(at, end - at));
    for (const auto& [name, value] : names)
      ASSERT_EQ(lines.count(name + ": " + value), IsTokenChar(byte) ? 1u : 0u)
          << "byte " << b << " in the name " << value;
    for (auto [name, value] : values) {
      std::replace(value.begin(), value.end(), '\r', ' ');
      std::replace(value.begin(), value.end(), '\n', ' ');
      ASSERT_EQ(lines.count(name + ": " + value), 1u) << "byte " << b << " in " << name;
    }
  }
}

TEST(Conn, StaticBodiesAreReferencedNotCopied) {
  static const std::string body(4000, 'x');
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request&) {
    w.Headers().Set("Content-Length", std::to_string(body.size()));
    (void)w.WriteStatic(body);
  };
  // Drives the connection by hand, since only the iovec entries show which memory the answer is
  // sent from; collected output would look the same with a copy.
  Conn c(h, kLimits);
  auto space = c.ReadSpace();
  std::memcpy(space.data(), kGet.data(), kGet.size());
  c.Received(kGet.size());
  iovec iov[8];
  std::size_t n = c.Output(iov, 8);
  // One entry holds the head and one the body. The same address as body.data() then proves that
  // the 4000 bytes were not copied.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(iov[1].iov_base, body.data());
}

TEST(Conn, ConnectionCloseIsHonouredAndAnnounced) {
  TestHandler h;
  // A second request is already in the input behind the closing one. It must not be served, so the
  // handler sees one request only.
  Result r = Feed(h, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + kGet);
  EXPECT_THAT(r.out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(h.seen.size(), 1u);
}

// Where the server writes the Connection field itself, it takes the place of the handler's:
// an answer carries one Connection field, never two that disagree.
TEST(Conn, TheServersConnectionFieldTakesThePlaceOfTheHandlers) {
  TestHandler h;
  h.fn = [](ResponseWriter& w, const Request&) {
    w.Headers().Set("Connection", "upgrade");
    (void)w.Write("hello");
  };
  // Kept alive for an HTTP/1.0 client; closed for one whose long body is left unread.
  for (const char* request : {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                              "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nxyz"}) {
    const std::string out = Feed(h, request).out;
    const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("Connection: "), head.rfind("Connection: ")) << head;
    EXPECT_THAT(head, Not(HasSubstr("upgrade"))) << head;
  }
}

TEST(Conn, OptionsAsteriskIsAnsweredByTheServer) {
  TestHandler h;
  Result r = Feed(h, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_TRUE(h.seen.empty());
}

TEST(Conn, MalformedRequestsAreRejectedWithoutRunningTheHandler) {
  struct Case {
    const char* name;
    std::string input;
    const char* status;
  };
  // 505 is for a well-formed line with another major version, 501 for a transfer coding that is
  // not served, and 400 for the rest. A blank in the target gives 400 even with HTTP/2.0, so a
  // malformed line takes precedence over the version.
  const std::vector<Case> cases = {
      {"bad request line", "GET\r\n\r\n", "400"},
      {"http/0.9", "GET /\r\n\r\n", "400"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", "400"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400"},
      {"major version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "400"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "501"},
      {"other coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505"},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"blank in the target of another version", "GET /a b HTTP/2.0\r\nHost: h\r\n\r\n", "400"},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n"), "400"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 36), "400"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", "400"},
      {"two blanks after the method", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", "400"},
      {"version in small letters", "GET / http/1.1\r\nHost: h\r\n\r\n", "400"},
      {"stray byte in the method", "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"DEL in the target", "GET /\x7f HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    TestHandler h;
    Result r = Feed(h, c.input);
    EXPECT_THAT(r.out, StartsWith(std::string("HTTP/1.1 ") + c.status)) << c.name;
    // After a framing error it is unclear where a next request would begin, so the connection
    // cannot be reused.
    EXPECT_THAT(r.out, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    // The bad chunk size comes after a complete and valid head, so this also shows that the
    // handler is not started on the head alone.
    EXPECT_TRUE(h.seen.empty()) << c.name;
  }
}

// A name a byte away from a framing field's is a field like any other: it neither frames the body
// nor gets the request refused.
TEST(Conn, NamesNearlyThoseOfFramingFieldsAreOrdinaryFields) {
  for (const char* name : {"Transfer_Encoding", "TransferXEncoding", "Content_Length", "Proxy-Connectio_"}) {
    TestHandler h;
    Result r =
        Feed(h, std::string("POST /a HTTP/1.1\r\nHost: h\r\n") + name + ": gzip\r\nContent-Length: 2\r\n\r\nab" + kGet);
    EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n")) << name;
    EXPECT_EQ(h.seen, (std::vector<std::string>{"POST /a?", "GET /a?x=1"})) << name;
    EXPECT_FALSE(r.closed) << name;
  }
}

TEST(Conn, LaterMinorVersionsAreServedAsHttp11) {
  TestHandler h;
  std::vector<int> minors;
  h.fn = [&](ResponseWriter& w, const Request& r) {
    // The version is one number, major times ten plus minor, so 11 stands for HTTP/1.1; 1.2 and
    // 1.9 would be 12 and 19 if they were not lowered.
    minors.push_back(r.version);
    (void)w.Write("x");
  };
  Result r = Feed(h, "GET /a HTTP/1.2\r\nHost: h\r\n\r\nGET /b HTTP/1.9\r\nHost: h\r\n\r\n", 1);
  EXPECT_EQ(minors, (std::vector<int>{11, 11}));
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(r.closed);
}

// Whoever reads the head, the version is the same: the field reader alone, Beast for the framing
// of a body, or Beast for a whole head the field reader leaves to it (a folded line).
TEST(Conn, LaterMinorVersionsAreLoweredOnEveryPathThroughTheHead) {
  const std::string heads[] = {
      "GET /a HTTP/1.4\r\nHost: h\r\n\r\n",
      "POST /a HTTP/1.4\r\nHost: h\r\nContent-Length: 2\r\n\r\nab",
      "GET /a HTTP/1.4\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
  };
  for (const std::string& head : heads) {
    for (std::size_t step : {0, 1}) {
      TestHandler h;
      std::vector<int> minors;
      h.fn = [&](ResponseWriter& w, const Request& r) {
        minors.push_back(r.version);
        (void)w.Write("x");
      };
      // The appended request gives the second 11. It is reached only if the first one was consumed
      // exactly, including the two body bytes or the folded line.
      Result r = Feed(h, head + kGet, step);
      EXPECT_EQ(minors, (std::vector<int>{11, 11})) << head << " step " << step;
      EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n")) << head << " step " << step;
      EXPECT_FALSE(r.closed) << head << " step " << step;
    }
  }
}

}  // namespace
}  // namespace platform::http
