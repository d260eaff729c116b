#include "platform/http/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

// The framing in a line: what is added, what closes, what goes out.
std::string Describe(const Framing& f) {
  std::string s;
  auto word = [&](bool on, std::string_view w) {
    if (!on) return;
    if (!s.empty()) s += ' ';
    s += w;
  };
  word(!f.body, "nobody");
  word(f.length.has_value(), "length=" + (f.length ? std::to_string(*f.length) : ""));
  word(f.addLength, "+length");
  word(f.dropLength, "-length");
  word(f.chunked, "chunked");
  word(f.sniff, "sniff");
  word(!f.addDate, "nodate");
  word(f.close, "close");
  word(!f.connection.empty(), "connection=" + std::string(f.connection));
  return s;
}

TEST(Frame, DecidesLengthChunkingAndConnection) {
  struct Case {
    int status;
    std::string_view method;
    int version;
    std::vector<Header::Field> fields;
    bool final;
    FrameContext ctx;
    std::string want;
  };
  const Case cases[] = {
      {200, "GET", 11, {}, true, {.buffered = 5}, "length=5 +length sniff"},
      {200,
       "GET",
       11,
       {{"content-type", "text/plain"}, {"DATE", "x"}},
       true,
       {.buffered = 5},
       "length=5 +length nodate"},
      {200, "GET", 11, {}, true, {}, "length=0 +length"},
      // Names are compared in words with the case bit folded on letters only: a byte that differs
      // from a name's "-" only in that bit, or a letter off by one, is another field.
      {200,
       "GET",
       11,
       {{"Content\rType", "x"}, {"Dat\x05", "y"}, {"cONTENT-lENGTH", "z"}},
       true,
       {.buffered = 5},
       "length=5 +length -length sniff"},
      {200,
       "GET",
       11,
       {{"Content-Typf", "x"}, {"Content\rLength", "3"}},
       true,
       {.buffered = 5},
       "length=5 +length sniff"},
      // Flushed before the handler returned, with no length: chunked, or for HTTP/1.0 to the close.
      {200, "GET", 11, {}, false, {.buffered = 3000}, "chunked sniff"},
      {200, "GET", 10, {}, false, {.buffered = 3000}, "sniff close"},
      {200, "GET", 11, {{"Content-Length", "12"}}, false, {.buffered = 3000}, "length=12 sniff"},
      // The first of two lengths counts; one that is no number goes and the server's takes over.
      {200, "GET", 11, {{"Content-Length", "7"}, {"content-length", "9"}}, true, {}, "length=7"},
      {200, "GET", 11, {{"Content-Length", "7x"}}, true, {.buffered = 2}, "length=2 +length -length sniff"},
      {200, "GET", 11, {{"Content-Length", "7x"}}, false, {.buffered = 3000}, "-length chunked sniff"},
      // Statuses without a body, and HEAD.
      {204, "GET", 11, {}, true, {}, "nobody"},
      {304, "GET", 11, {}, false, {.buffered = 9}, "nobody"},
      {101, "GET", 11, {}, true, {}, "nobody"},
      {200, "HEAD", 11, {}, true, {}, "nobody"},
      {200, "HEAD", 11, {}, true, {.buffered = 4}, "nobody length=4 +length sniff"},
      {200, "HEAD", 11, {}, false, {}, "nobody"},
      // Connection: the handler's "close" is kept as it is; a close for other reasons is announced.
      {200, "GET", 11, {{"Connection", "Keep-Alive, Close"}}, true, {}, "length=0 +length close"},
      {200, "GET", 11, {}, true, {.closing = true}, "length=0 +length close connection=close"},
      {200, "GET", 11, {{"Connection", "upgrade"}}, true, {.closing = true}, "length=0 +length close connection=close"},
      // HTTP/1.0 stays open only when asked to (else the connection is closing already) and the
      // body's end is known.
      {200, "GET", 10, {}, true, {.buffered = 1, .closing = true}, "length=1 +length sniff close"},
      {200, "GET", 10, {}, true, {.buffered = 1}, "length=1 +length sniff connection=keep-alive"},
      {200, "HEAD", 10, {}, false, {}, "nobody connection=keep-alive"},
      {304, "GET", 10, {}, false, {}, "nobody connection=keep-alive"},
      {200, "GET", 10, {{"Connection", "close"}}, true, {}, "length=0 +length close"},
      {200, "GET", 10, {}, true, {.closing = true}, "length=0 +length close"},
  };
  for (const Case& c : cases) {
    Framing f = Frame(c.status, c.method, c.version, c.fields, c.final, c.ctx);
    EXPECT_EQ(Describe(f), c.want) << c.status << " " << c.method << " " << c.version << " final=" << c.final
                                   << " buffered=" << c.ctx.buffered;
    EXPECT_EQ(f.bodyAllowed, c.status != 204 && c.status != 304 && c.status >= 200);
  }
}

TEST(AppendRefusal, PlainTextAnswerThatCloses) {
  OutputQueue out;
  AppendRefusal(out, 400, "missing required Host header");
  AppendRefusal(out, 431, "");
  iovec iov[8];
  std::string bytes;
  for (std::size_t i = 0, n = out.Output(iov, 8); i < n; ++i)
    bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  EXPECT_EQ(bytes,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 45\r\n\r\n400 Bad Request: missing required Host header"
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace platform::http
