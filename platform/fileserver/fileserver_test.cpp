/*
 * Drives a FileServer over a small in-memory tree and checks the status, headers and body of its
 * answers, and which bytes went out by reference. Requests go through the fixture's Do, which
 * builds a request, calls Serve on the server that served_ points at, and turns the recorded
 * result into an Answer. Tests that need other options repoint served_ first, so one tree and one
 * helper cover the default server as well as compression and lifetimes. Many tests compare the
 * whole header map, so a header newly added to an answer makes them fail even if it is harmless.
 */
#include "platform/fileserver/fileserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/arena.h"
#include "platform/embed/fs.h"
#include "tests/support/httptest.h"

namespace platform::fileserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The bytes of the test tree, kept for the life of the test binary as embedded bytes are.
const std::string& Digits() {
  // The length matters to the range tests: the valid positions are 0 to 19, and since no two bytes
  // are alike, a slice taken at a wrong offset cannot pass for the right one.
  static const std::string s = "0123456789abcdefghij";  // 20 bytes
  return s;
}
// The length 8 is given because the signature is followed by zero bytes, at the first of which a
// plain C string would end. With the 100 filler bytes the file has 108, the size that the
// Content-Range of the sniffed-file test expects.
const std::string& Woff2() {
  static const std::string s = std::string("wOF2\x00\x01\x00\x00", 8) + std::string(100, '\x07');
  return s;
}

// Builds the tree, then narrows it to "static", so that "secret.txt" exists in the tree but lies
// outside what the server is given. The NotFound test relies on that to show that "/../secret.txt"
// cannot reach it.
embed::FS TestTree() {
  // The vector is static so that separate calls describe the same bytes: the server's tree and the
  // one in TreeBytes can then be compared by address. Entries give name, bytes, tag, and then the
  // Brotli and gzip forms with their own tags. The forms of digits.txt have 10 and 12 bytes
  // against 20 for the original, so a length alone tells which one was sent. The entries under
  // "odd" are not in name order, while the listing test expects them sorted.
  static const std::vector<embed::FileData> files = {
      {"secret.txt", "outside the served folder"},
      {"static/css/site.css", "body{color:red}", "\"s\"", {"BR", "\"s-br\""}, {"GZ", "\"s-gz\""}},
      // Its forms stand in for compressed bytes: what matters is which one goes out.
      {"static/digits.txt", Digits(), "\"d\"", {"brbrbrbrbr", "\"d-br\""}, {"gzgzgzgzgzgz", "\"d-gz\""}},
      {"static/docs/index.html", "<p>docs</p>"},
      {"static/docs/more.txt", "more"},
      {"static/empty.txt", ""},
      {"static/favicon.png", "\x89PNG\r\n\x1a\n", "\"f\""},
      {"static/fonts/a.woff2", Woff2()},
      {"static/js/app.js", "let a=1;"},
      {"static/odd/a&b<c>.txt", "1"},
      {"static/odd/it's \"q\"?#%.txt", "2"},
      {"static/odd/x:y", "3"},
      {"static/odd/sub/f", "4"},
      {"static/odd/\xc3\xa9t\xc3\xa9", "5"},
      {"static/odd/index.html/inner", "not an index page"},
      {"static/robots.txt", "User-agent: *\nAllow: /\n"},
  };
  embed::FS root(embed::MakeTree(files));
  // Starts out empty and is filled by Sub; an Error converts to true on failure, hence the
  // EXPECT_FALSE.
  embed::FS view(nullptr);
  EXPECT_FALSE(root.Sub("static", view));
  return view;
}

// What remains of an answer once Do has returned. Headers and body are copied into strings,
// because the arena and the recorder end with Do; statics holds views, which stay valid because
// they point at the tree's own long-lived bytes.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // one value each; the server sets no duplicates
  std::string body;
  std::vector<std::string_view> statics;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  // Gives "" both for a missing header and for an empty one; tests that must tell these apart use
  // Has as well.
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// GoogleTest makes a new fixture for each test, so a test that repoints served_ does not affect
// the next one.
class FileServerTest : public ::testing::Test {
 protected:
  Answer Do(std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> reqHeaders = {}) {
    // Declared first so that it outlives the header, URL and request built on it; Serve also takes
    // its scratch strings from the request's arena.
    Arena arena;
    http::Header h(arena.resource());
    for (const auto& [k, v] : reqHeaders) h.Add(k, v);
    http::URL url(arena.resource());
    if (target.starts_with('/')) {
      EXPECT_TRUE(http::ParseTarget(target, url)) << target;
    } else {
      // ParseTarget is bypassed here, so the path reaches Serve without its slash and the branch
      // there that adds one is exercised.
      url.path.assign(target);  // a path as some inner layer may leave it, without its "/"
    }
    http::Request r(http::Context(arena), h, url);
    r.method = method;
    r.target = target;
    httptest::Recorder w;
    served_->Serve(w, r);
    Answer a;
    a.status = w.status() == 0 ? 200 : w.status();  // what the server sends for a handler that wrote nothing
    for (const auto& f : w.header().fields()) {
      // Checked before the assignment below, since writing to the map would silently replace an
      // earlier value and hide a header sent twice.
      EXPECT_EQ(a.headers.count(std::string(f.name)), 0u) << "duplicate " << f.name;
      a.headers[std::string(f.name)] = std::string(f.value);
    }
    a.body = w.body();
    a.statics = w.statics();
    return a;
  }

  FileServer server_{TestTree()};
  // A pointer rather than a direct use of server_, so that a derived fixture or a single test can
  // send Do's requests to a server with other options.
  const FileServer* served_ = &server_;
};

// The served bytes of a file, to check that bodies go out by reference from the tree.
std::string_view TreeBytes(std::string_view name) {
  // Static, because the returned view points into this tree and has to stay usable after the local
  // File is gone.
  static const embed::FS view = TestTree();
  embed::File f;
  EXPECT_FALSE(view.Open(name, f)) << name;
  return f.Contents();
}

// Compares addresses, not content: an equal copy elsewhere in memory is not within. The end may
// coincide with the end of the whole, as for bytes 18 to 19 of a 20-byte file.
bool Within(std::string_view piece, std::string_view whole) {
  return piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size();
}

// This file has a tag and two encoded forms, yet the exact header map allows neither ETag nor
// Vary, as no option is on. The pointer comparison at the end proves that the body is the tree's
// own memory; comparing the text would also accept a copy.
TEST_F(FileServerTest, FileAnswer) {
  Answer a = Do("GET", "/css/site.css");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "body{color:red}");
  EXPECT_EQ(a.headers,
            (std::map<std::string, std::string>{
                {"Content-Type", "text/css; charset=utf-8"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "15"}}));
  ASSERT_EQ(a.statics.size(), 1u);
  EXPECT_EQ(a.statics[0].data(), TreeBytes("css/site.css").data());
}

// The first three are found in the extension table. ".woff2" is not in it, so that type must come
// from sniffing the "wOF2" signature at the start of the content.
TEST_F(FileServerTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/favicon.png", "image/png"},
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/fonts/a.woff2", "font/woff2"},
  };
  for (const Case& c : cases) {
    Answer a = Do("GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.Get("Content-Type"), c.type) << c.path;
  }
}

// "BREW" stands for a method the server has no rule for. HEAD must give the same headers,
// Content-Length 23 included, which works because ServeContent sets them before it decides whether
// to write the body.
TEST_F(FileServerTest, EveryMethodGetsTheFileAndHeadGetsNoBody) {
  Answer get = Do("GET", "/robots.txt");
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    Answer a = Do(method, "/robots.txt");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers, get.headers) << method;
    EXPECT_EQ(a.body, get.body) << method;
  }
  Answer head = Do("HEAD", "/robots.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.Get("Content-Length"), "23");
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(head.statics.empty());
}

// Each path misses in its own way: a file used as a folder, a climb that cleaning turns into
// "/secret.txt", the name of the served folder itself, and backslashes, which do not count as
// separators. The exact map also shows that an error text goes out without a Content-Length from
// the handler.
TEST_F(FileServerTest, NotFound) {
  for (const char* path : {"/css/nothing.css", "/favicon.png/x", "/nothing", "/../secret.txt", "/static/robots.txt",
                           "/css\\..\\robots.txt"}) {
    Answer a = Do("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                             {"X-Content-Type-Options", "nosniff"}}))
        << path;
  }
}

// The folder cannot be left because ".." at the root of a rooted path is dropped:
// "/../../../robots.txt" cleans to "/robots.txt". The answers are 200 and not redirects, so a path
// that is merely untidy is served where it was asked for.
TEST_F(FileServerTest, CleansThePathAndNeverLeavesTheFolder) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/css/../robots.txt", "User-agent: *\nAllow: /\n"},
      {"/../../../robots.txt", "User-agent: *\nAllow: /\n"},
      {"/..%2F..%2Frobots.txt", "User-agent: *\nAllow: /\n"},  // decoded slashes are just slashes
      {"//css//./site.css", "body{color:red}"},
      {"/odd/sub/../x:y", "3"},
  };
  for (const Case& c : cases) {
    Answer a = Do("GET", c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(FileServerTest, PathWithoutLeadingSlashIsServedAsRooted) {
  Answer a = Do("GET", "robots.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "User-agent: *\nAllow: /\n");
}

// Locations are relative to the requested path. "/css/.." has no final slash but cleans to the
// root folder, so its last segment ".." gets one and gives "../". "/robots.txt/" cleans to a file,
// and "../robots.txt" resolved against it leads to "/robots.txt". The query is carried over as it
// was written.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/css/index.html?x=1", "./?x=1"},
      {"GET", "/nothing/index.html", "./"},  // before any look-up
      {"POST", "/index.html", "./"},
      {"POST", "/css", "css/"},
      {"GET", "/css?a=b&c", "css/?a=b&c"},
      {"DELETE", "/odd/sub", "sub/"},
      {"GET", "/css/..", "../"},
      {"GET", "/robots.txt/", "../robots.txt"},
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"Location", c.location}})) << c.target;
    EXPECT_EQ(a.body, "") << c.target;
  }
}

// The folder docs is listed like the others although it has an index page, since only the folder
// being requested is checked for one. The file outside the served folder does not appear.
TEST_F(FileServerTest, RootListing) {
  for (const char* method : {"GET", "POST"}) {
    Answer a = Do(method, "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(a.Has("Last-Modified"));
    EXPECT_EQ(a.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"css/\">css/</a>\n"
              "<a href=\"digits.txt\">digits.txt</a>\n"
              "<a href=\"docs/\">docs/</a>\n"
              "<a href=\"empty.txt\">empty.txt</a>\n"
              "<a href=\"favicon.png\">favicon.png</a>\n"
              "<a href=\"fonts/\">fonts/</a>\n"
              "<a href=\"js/\">js/</a>\n"
              "<a href=\"odd/\">odd/</a>\n"
              "<a href=\"robots.txt\">robots.txt</a>\n"
              "</pre>\n");
  }
}

// Names are escaped in two ways: percent-escapes in the href and HTML entities in the text, so "<"
// becomes "%3C" in one and "&lt;" in the other. "x:y" gets "./" lest "x" be read as a scheme. The
// folder is listed at all only because its "index.html" is itself a folder, which Serve does not
// accept as an index page.
TEST_F(FileServerTest, ListingEscapesNames) {
  Answer a = Do("GET", "/odd/?q");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"index.html/\">index.html/</a>\n"
            "<a href=\"it%27s%20%22q%22%3F%23%25.txt\">it&#39;s &#34;q&#34;?#%.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>\n"
            "</pre>\n");
}

// The type follows from the name of the index page, not from the folder's: Serve replaces both the
// file and its info before it calls ServeContent.
TEST_F(FileServerTest, FolderWithIndexPageServesIt) {
  Answer a = Do("GET", "/docs/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>docs</p>");
  EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.Get("Content-Length"), "11");
}

// The icon has a tag in the tree, but without a lifetime ServeContent compares against an empty
// one, so only "*" can match. In "x, *" the bare x ends the reading before the star is reached,
// which gives 412 for If-Match and, with "bogus, *", 200 for If-None-Match.
TEST_F(FileServerTest, Preconditions) {
  struct Case {
    const char* method;
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"GET", "If-Match", "*", 200},
      {"GET", "If-Match", "\"x\"", 412},
      {"GET", "If-Match", "\"x\", W/\"y\", *", 200},
      {"GET", "If-Match", "x, *", 412},
      {"POST", "If-Match", "\"x\"", 412},
      {"GET", "If-None-Match", "*", 304},
      {"HEAD", "If-None-Match", "*", 304},
      {"POST", "If-None-Match", "*", 412},
      {"DELETE", "If-None-Match", " , *", 412},
      {"GET", "If-None-Match", "\"x\"", 200},
      {"GET", "If-None-Match", "W/\"x\", *", 304},
      {"GET", "If-None-Match", "bogus, *", 200},
      {"GET", "If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT", 200},
      {"GET", "If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT", 200},
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, "/favicon.png", {{c.header, c.value}});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.header << ": " << c.value;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.header << ": " << c.value;
      // No header at all is expected: the type and length are set only after the preconditions
      // have passed, and without options there is no tag or lifetime for a 304 to carry.
      EXPECT_TRUE(a.headers.empty()) << c.header << ": " << c.value;
    }
  }
  // If-Match is checked first.
  EXPECT_EQ(Do("GET", "/favicon.png", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}).status, 412);
}

TEST_F(FileServerTest, NoValidatorsAreSent) {
  Answer a = Do("GET", "/favicon.png");
  EXPECT_FALSE(a.Has("Last-Modified"));
  EXPECT_FALSE(a.Has("ETag"));
}

// By default a file's compiled-in tag and forms change nothing: not the answer, and not what
// its tag would match.
TEST_F(FileServerTest, FormsAndTagsAreUnusedByDefault) {
  Answer a = Do("GET", "/digits.txt", {{"Accept-Encoding", "br, gzip"}, {"If-None-Match", "\"d\""}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Digits());
  EXPECT_EQ(a.headers,
            (std::map<std::string, std::string>{
                {"Content-Type", "text/plain; charset=utf-8"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "20"}}));
  EXPECT_EQ(Do("GET", "/digits.txt", {{"If-Match", "\"d\""}}).status, 412);
  // 200 rather than 206: with no tag of its own the answer cannot confirm the one in If-Range, so
  // the range is dropped and the whole file goes out.
  EXPECT_EQ(Do("GET", "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"d\""}}).status, 200);
}

// Both ends of a range are inclusive, so 10-14 is five bytes starting at offset 10, which the
// address check confirms. The suffix form "-3" counts from the end: 20 - 3 = 17, hence 17-19.
TEST_F(FileServerTest, SingleRange) {
  for (const char* method : {"GET", "POST"}) {
    Answer a = Do(method, "/digits.txt", {{"Range", "bytes=10-14"}});
    EXPECT_EQ(a.status, 206) << method;
    EXPECT_EQ(a.body, "abcde");
    EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                             {"Content-Range", "bytes 10-14/20"},
                                                             {"Accept-Ranges", "bytes"},
                                                             {"Content-Length", "5"}}));
    ASSERT_EQ(a.statics.size(), 1u);
    EXPECT_EQ(a.statics[0].data(), TreeBytes("digits.txt").data() + 10);
  }
  Answer head = Do("HEAD", "/digits.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Get("Content-Range"), "bytes 17-19/20");
  EXPECT_EQ(head.Get("Content-Length"), "3");
  EXPECT_EQ(head.body, "");
}

// POST keeps its range because ServeContent consults If-Range only for GET and HEAD; the same
// stale tag therefore gives 200 for those two and 206 for POST.
TEST_F(FileServerTest, IfRangeMakesGetAndHeadIgnoreRange) {
  for (const char* method : {"GET", "HEAD"}) {
    Answer a = Do(method, "/digits.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"x\""}});
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.Get("Content-Length"), "20") << method;
    EXPECT_FALSE(a.Has("Content-Range")) << method;
  }
  Answer post = Do("POST", "/digits.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(post.status, 206);
  EXPECT_EQ(post.body, "01234");
}

TEST_F(FileServerTest, RangeErrors) {
  Answer bad = Do("GET", "/digits.txt", {{"Range", "bytes=x"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");
  EXPECT_EQ(bad.headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                             {"X-Content-Type-Options", "nosniff"}}));

  Answer none = Do("GET", "/digits.txt", {{"Range", "bytes=20-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(none.headers, (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                              {"X-Content-Type-Options", "nosniff"},
                                                              {"Content-Range", "bytes */20"}}));
}

// The first pair asks for 15 + 15 = 30 bytes of a 20-byte file. The seventeen single bytes add up
// to only 17, so it is their number, not their sum, that has them ignored. For an empty file "0-"
// gives the whole, empty content and not a 416.
TEST_F(FileServerTest, RangesIgnored) {
  struct Case {
    const char* path;
    const char* range;
    const char* length;
  } cases[] = {
      {"/digits.txt", "bytes=0-14,5-19", "20"},  // together longer than the file
      {"/digits.txt", "bytes=", "20"},
      {"/digits.txt", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16", "20"},
      {"/empty.txt", "bytes=0-", "0"},
  };
  for (const Case& c : cases) {
    Answer a = Do("GET", c.path, {{"Range", c.range}});
    EXPECT_EQ(a.status, 200) << c.range;
    EXPECT_EQ(a.Get("Content-Length"), c.length) << c.range;
    EXPECT_FALSE(a.Has("Content-Range")) << c.range;
  }
}

// One part as read back from a body, with the CRLF of the next delimiter left out.
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

// Reads a multipart/byteranges body strictly: the exact delimiters, CRLFs and the closing one.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string first = "--" + boundary + "\r\n";
  // The leading CRLF is part of the delimiter, so a part's body ends right before it. The end is
  // left open, because either "--" or another CRLF may follow.
  const std::string next = "\r\n--" + boundary;
  EXPECT_EQ(body.substr(0, first.size()), first);
  std::size_t at = first.size();
  while (true) {
    Part p;
    while (true) {
      std::size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) {
        // ADD_FAILURE with a return, since the fatal ASSERT macros need a function that returns
        // void.
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string line = body.substr(at, eol - at);
      at = eol + 2;
      // The empty line ends the headers; at has already moved past it and stands on the first byte
      // of the part's content.
      if (line.empty()) break;
      std::size_t colon = line.find(": ");
      EXPECT_NE(colon, std::string::npos) << line;
      p.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    std::size_t end = body.find(next, at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no delimiter after part";
      return parts;
    }
    p.body = body.substr(at, end - at);
    parts.push_back(p);
    at = end + next.size();
    // "--" after the boundary marks the closing delimiter. It must be the very end of the body, so
    // stray framing after it is caught as well.
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    // Between parts the delimiter line ends in a CRLF, which is stepped over so that the next
    // round starts at a header line.
    EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
    at += 2;
  }
}

// The parts must come in the order asked for, not sorted by position, and "-2" becomes 18-19 of
// 20.
TEST_F(FileServerTest, SeveralRanges) {
  Answer a = Do("GET", "/digits.txt", {{"Range", "bytes=10-14, 0-1,-2"}});
  EXPECT_EQ(a.status, 206);
  const std::string type = a.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_THAT(boundary, MatchesRegex("[0-9a-f]{32}"));
  // BuildMultipart works the length out before anything is written, so comparing it with the bytes
  // recorded catches a piece of framing that was counted but not sent, or sent but not counted.
  EXPECT_EQ(a.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(a.Has("Content-Range"));

  std::vector<Part> parts = ParseMultipart(a.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const char* ranges[] = {"bytes 10-14/20", "bytes 0-1/20", "bytes 18-19/20"};
  const char* bodies[] = {"abcde", "01", "ij"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].headers, (std::map<std::string, std::string>{{"Content-Range", ranges[i]},
                                                                    {"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(parts[i].body, bodies[i]);
  }
  // The file's bytes go out by reference, the framing by copy.
  ASSERT_EQ(a.statics.size(), 3u);
  for (std::string_view s : a.statics) EXPECT_TRUE(Within(s, TreeBytes("digits.txt")));

  // Content-Range comes before Content-Type in every part.
  EXPECT_THAT(a.body,
              HasSubstr("\r\nContent-Range: bytes 10-14/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"));

  // A fresh boundary per answer.
  Answer again = Do("GET", "/digits.txt", {{"Range", "bytes=10-14, 0-1,-2"}});
  EXPECT_NE(again.Get("Content-Type"), type);
  // The boundary has a fixed length, so a new one changes the text of the body but not its size.
  EXPECT_EQ(again.body.size(), a.body.size());
}

// The type is sniffed from the start of the file, not from the range: bytes 8-9 are mere filler,
// yet their part must say "font/woff2" too.
TEST_F(FileServerTest, SeveralRangesOfASniffedFileCarryItsType) {
  Answer a = Do("GET", "/fonts/a.woff2", {{"Range", "bytes=0-3,8-9"}});
  EXPECT_EQ(a.status, 206);
  // 31 is the length of "multipart/byteranges; boundary=", so what is left is the boundary.
  std::vector<Part> parts = ParseMultipart(a.body, a.Get("Content-Type").substr(31));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers["Content-Type"], "font/woff2");
  EXPECT_EQ(parts[0].body, "wOF2");
  EXPECT_EQ(parts[1].headers["Content-Range"], "bytes 8-9/108");
}

// The two answers have different boundaries, so their Content-Type headers differ, but the lengths
// must agree.
TEST_F(FileServerTest, SeveralRangesOnHead) {
  Answer get = Do("GET", "/digits.txt", {{"Range", "bytes=0-0,5-6"}});
  Answer head = Do("HEAD", "/digits.txt", {{"Range", "bytes=0-0,5-6"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Get("Content-Length"), get.Get("Content-Length"));
  EXPECT_EQ(head.body, "");
}

// Both options on, over the same tree.
class EncodingFileServerTest : public FileServerTest {
 protected:
  // The base class has already set served_ to the default server; by the time this body runs
  // encoding_ is constructed too, so Do now talks to it.
  EncodingFileServerTest() { served_ = &encoding_; }
  FileServer encoding_{TestTree(), Options{true, 600}};
};

// The POST row shows that the header is not negotiated for other methods, though Vary still goes
// out, since ChooseForm sets it before it looks at the method. Content-Type stays that of the
// original file in each case.
TEST_F(EncodingFileServerTest, SendsTheAcceptedFormWithItsTag) {
  struct Case {
    const char* method;
    const char* accept;
    const char* body;
    const char* encoding;  // "" for none
    const char* etag;
  } cases[] = {
      {"GET", "gzip, deflate, br, zstd", "brbrbrbrbr", "br", "\"d-br\""},
      {"GET", "gzip", "gzgzgzgzgzgz", "gzip", "\"d-gz\""},
      {"HEAD", "gzip", "", "gzip", "\"d-gz\""},
      {"GET", "", "0123456789abcdefghij", "", "\"d\""},
      {"GET", "br;q=0, gzip;q=0", "0123456789abcdefghij", "", "\"d\""},
      {"POST", "br", "0123456789abcdefghij", "", "\"d\""},  // only GET and HEAD are negotiated
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, "/digits.txt", {{"Accept-Encoding", c.accept}});
    SCOPED_TRACE(std::string(c.method) + " " + c.accept);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(a.Has("Content-Encoding"), *c.encoding != 0);
    EXPECT_EQ(a.Get("ETag"), c.etag);
    EXPECT_EQ(a.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(a.Get("Cache-Control"), "public, max-age=600");
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    // Tells the forms apart by their coding's name: two letters is "br" with 10 bytes, any other
    // name here is "gzip" with 12, and no name is the original with 20. HEAD announces the length
    // of the form it would have sent.
    const std::size_t length = *c.encoding ? std::strlen(c.encoding) == 2 ? 10 : 12 : 20;
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(length));
  }
  // The form goes out by reference too.
  Answer a = Do("GET", "/css/site.css", {{"Accept-Encoding", "br"}});
  ASSERT_EQ(a.statics.size(), 1u);
  EXPECT_EQ(a.statics[0], "BR");
}

// The form is chosen before the conditions are checked, so the tag to match depends on
// Accept-Encoding: "d-br" gives 304 to a client that accepts br and 200 to one that takes gzip or
// the original.
TEST_F(EncodingFileServerTest, PreconditionsCompareTheFormSent) {
  struct Case {
    const char* accept;
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"br", "If-None-Match", "\"d-br\"", 304},
      {"br", "If-None-Match", "W/\"d-br\"", 304},  // weak comparison
      {"br", "If-None-Match", "\"x\", \"d-br\"", 304},
      {"gzip", "If-None-Match", "\"d-br\"", 200},  // another form: its own tag
      {"", "If-None-Match", "\"d-br\"", 200},
      {"", "If-None-Match", "\"d\"", 304},
      {"br", "If-Match", "\"d-br\"", 200},
      {"br", "If-Match", "W/\"d-br\"", 412},  // strong comparison
      {"br", "If-Match", "\"d\"", 412},
      {"br", "If-None-Match", "*", 304},
  };
  for (const Case& c : cases) {
    Answer a = Do("GET", "/digits.txt", {{"Accept-Encoding", c.accept}, {c.header, c.value}});
    SCOPED_TRACE(std::string(c.accept) + " " + c.header + ": " + c.value);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      // What a cache refreshes its stored answer with (RFC 9110, 15.4.5), and no more.
      EXPECT_EQ(a.headers,
                (std::map<std::string, std::string>{
                    {"Vary", "Accept-Encoding"}, {"Cache-Control", "public, max-age=600"}, {"ETag", a.Get("ETag")}}));
      // The map above takes the tag from the answer itself, so its value is pinned down here. The
      // rows that end in 304 accept either br or nothing, which the first character tells.
      EXPECT_EQ(a.Get("ETag"), *c.accept == 'b' ? "\"d-br\"" : "\"d\"");
    }
    if (c.status == 412) {
      EXPECT_EQ(a.body, "");
      // Vary survives because FailPrecondition removes only the tag and the lifetime.
      EXPECT_EQ(a.headers, (std::map<std::string, std::string>{{"Vary", "Accept-Encoding"}}));
    }
  }
  Answer post = Do("POST", "/digits.txt", {{"If-None-Match", "\"d\""}});
  EXPECT_EQ(post.status, 412);
  EXPECT_FALSE(post.Has("Cache-Control"));
}

TEST_F(EncodingFileServerTest, RangesAreOfTheFormSent) {
  // Positions count in the encoded form: bytes 2 to 5 of the ten-byte "brbrbrbrbr", and the size
  // in Content-Range is 10, not 20.
  Answer one = Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"Range", "bytes=2-5"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "brbr");
  EXPECT_EQ(one.Get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(one.Get("Content-Encoding"), "br");
  EXPECT_EQ(one.Get("Content-Length"), "4");

  // If-Range lets the range through only with the tag of the form sent.
  Answer tagged =
      Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}, {"If-Range", "\"d-br\""}});
  EXPECT_EQ(tagged.status, 206);
  EXPECT_EQ(tagged.body, "br");
  Answer stale = Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}, {"If-Range", "\"d\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "brbrbrbrbr");

  // Past the end of the form, though not of the original. The error text is no form of the
  // file: no coding, tag or lifetime.
  Answer past = Do("GET", "/digits.txt", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=12-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(past.headers, (std::map<std::string, std::string>{{"Vary", "Accept-Encoding"},
                                                              {"Content-Type", "text/plain; charset=utf-8"},
                                                              {"X-Content-Type-Options", "nosniff"},
                                                              {"Content-Range", "bytes */12"}}));

  // Several ranges are cut from the original, whose tag goes with them.
  Answer several = Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_FALSE(several.Has("Content-Encoding"));
  EXPECT_EQ(several.Get("ETag"), "\"d\"");
  std::vector<Part> parts = ParseMultipart(several.body, several.Get("Content-Type").substr(31));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].body, "01");
  EXPECT_EQ(parts[1].body, "45");
  EXPECT_EQ(parts[1].headers["Content-Range"], "bytes 4-5/20");
  // That choice comes before If-Range, which must then name the original's tag.
  Answer severalStale =
      Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1,4-5"}, {"If-Range", "\"d-br\""}});
  // The answer falls back to the whole original and not to the br form, because the coding is not
  // chosen anew once If-Range has dropped the ranges.
  EXPECT_EQ(severalStale.status, 200);
  EXPECT_FALSE(severalStale.Has("Content-Encoding"));
  EXPECT_EQ(severalStale.Get("ETag"), "\"d\"");
}

TEST_F(EncodingFileServerTest, OnlyFilesCarryALifetime) {
  // A file without forms: its tag and lifetime, no Vary.
  Answer icon = Do("GET", "/favicon.png", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(icon.Get("ETag"), "\"f\"");
  EXPECT_EQ(icon.Get("Cache-Control"), "public, max-age=600");
  EXPECT_FALSE(icon.Has("Vary"));
  EXPECT_FALSE(icon.Has("Content-Encoding"));
  // A file without a tag: the lifetime alone.
  Answer js = Do("GET", "/js/app.js");
  EXPECT_FALSE(js.Has("ETag"));
  EXPECT_EQ(js.Get("Cache-Control"), "public, max-age=600");
  // Listings, redirects and errors are no compiled-in files.
  for (const char* path : {"/", "/css", "/nothing.css"}) {
    Answer a = Do("GET", path, {{"Accept-Encoding", "br"}});
    EXPECT_FALSE(a.Has("Cache-Control")) << path;
    EXPECT_FALSE(a.Has("ETag")) << path;
    EXPECT_FALSE(a.Has("Vary")) << path;
  }
}

// Shows that the options are independent: compression alone selects a form but sends no tag, and a
// lifetime alone sends the tag but negotiates nothing.
TEST_F(FileServerTest, EachOptionAlone) {
  const FileServer compressOnly{TestTree(), Options{true, std::nullopt}};
  served_ = &compressOnly;
  Answer a = Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"d-br\""}});
  EXPECT_EQ(a.status, 200);  // no tag is sent, so none matches
  EXPECT_EQ(a.Get("Content-Encoding"), "br");
  EXPECT_FALSE(a.Has("ETag"));
  EXPECT_FALSE(a.Has("Cache-Control"));

  // A lifetime of 0 still counts as set, since the server tests whether maxAge has a value and not
  // whether it is above zero.
  const FileServer lifetimeOnly{TestTree(), Options{false, 0}};
  served_ = &lifetimeOnly;
  Answer b = Do("GET", "/digits.txt", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(b.body, Digits());
  EXPECT_FALSE(b.Has("Vary"));
  EXPECT_EQ(b.Get("ETag"), "\"d\"");
  EXPECT_EQ(b.Get("Cache-Control"), "public, max-age=0");
}

}  // namespace
}  // namespace platform::fileserver
