// The compiled-in files as clients receive them, at their URLs and under a language prefix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

using ::testing::StartsWith;

// Checks the answers for the compiled-in files from a server started without extra settings: types
// and lengths, ranges, preconditions, methods, redirects and the folder listing. SharedServerTest
// starts one server for the whole suite and the tests only send requests, so their order does not
// matter. Expected bodies are read from web/static in the source tree, so the server must be built
// from the same files. Request serves for single answers; Exchange with ParseResponses is used
// where the raw bytes or two requests on one connection matter.
class Files : public e2e::SharedServerTest {};

// The path is relative to web/static/. An unreadable file gives an empty string, so it shows up as
// a mismatch in the comparison.
std::string OnDisk(const std::string& rel) { return e2e::ReadFile(std::string(QM_SOURCE_DIR) + "/web/static/" + rel); }

TEST_F(Files, EachFileAtItsUrlWithTypeAndLength) {
  struct Case {
    std::string path, type;
  };
  // The paths have no leading slash because each serves both as a file name for OnDisk and, with
  // "/" in front, as the URL.
  const Case cases[] = {
      {"css/input.css", "text/css; charset=utf-8"},
      {"css/output.css", "text/css; charset=utf-8"},
      {"favicon.png", "image/png"},
      {"fonts/Outfit-Latin-Variable.woff2", "font/woff2"},
      {"fonts/Outfit-LatinExt-Variable.woff2", "font/woff2"},
      {"js/htmx.min.js", "text/javascript; charset=utf-8"},
      {"robots.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    std::string bytes = OnDisk(c.path);
    e2e::Response r = e2e::Request(port(), "GET", "/" + c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type) << c.path;
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(bytes.size())) << c.path;
    EXPECT_EQ(r.Header("Accept-Ranges").value_or(""), "bytes") << c.path;
    // Without a modification time or a tag, a client has nothing to revalidate with, and the range
    // and precondition tests below build on that.
    EXPECT_FALSE(r.Has("Last-Modified")) << c.path;
    EXPECT_FALSE(r.Has("ETag")) << c.path;
    EXPECT_TRUE(r.body == bytes) << c.path;
  }
}

TEST_F(Files, FallbackRouteUnderALanguagePrefix) {
  e2e::Response css = e2e::Request(port(), "GET", "/de/css/output.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_TRUE(css.body == OnDisk("css/output.css"));

  e2e::Response icon = e2e::Request(port(), "GET", "/de/favicon.png", {"HX-Request: true"});
  EXPECT_EQ(icon.body, "<h2>favicon.png</h2>");  // a content page, not the icon

  // Below a folder name an unknown path is a plain 404, not a content page like the one above.
  e2e::Response missing = e2e::Request(port(), "GET", "/de/css/nothing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(Files, Ranges) {
  std::string js = OnDisk("js/htmx.min.js");
  e2e::Response part = e2e::Request(port(), "GET", "/js/htmx.min.js", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  // 51250 is the size of js/htmx.min.js in bytes. It is written out here and in
  // TwoRangesAsMultipart, so replacing the script means changing each place.
  EXPECT_EQ(part.Header("Content-Range").value_or(""), "bytes 0-99/51250");
  EXPECT_TRUE(part.body == js.substr(0, 100));

  // The range is well formed but starts after the last byte, 51249. The answer names the real
  // length, so a client can correct itself.
  e2e::Response beyond = e2e::Request(port(), "GET", "/js/htmx.min.js", {"Range: bytes=60000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range").value_or(""), "bytes */51250");
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");

  // A range that can't be parsed gets the same status as one out of bounds, but a different
  // message.
  e2e::Response bad = e2e::Request(port(), "GET", "/js/htmx.min.js", {"Range: bytes=x"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");

  // The file has no tag, so no If-Range tag can match; the range is dropped and the whole file is
  // sent.
  e2e::Response ignored = e2e::Request(port(), "GET", "/js/htmx.min.js", {"Range: bytes=0-99", "If-Range: \"x\""});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body.size(), js.size());
}

TEST_F(Files, TwoRangesAsMultipart) {
  std::string js = OnDisk("js/htmx.min.js");
  e2e::Response r = e2e::Request(port(), "GET", "/js/htmx.min.js", {"Range: bytes=0-9, 100-119"});
  ASSERT_EQ(r.status, 206);
  std::string type = r.Header("Content-Type").value_or("");
  ASSERT_THAT(type, StartsWith("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  // The length covers the whole multipart body, with delimiters and part headers, not just the 30
  // bytes asked for.
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(r.body.size()));

  struct Part {
    std::string range, bytes;
  };
  std::vector<Part> parts;
  // The CRLF at the end keeps the search from matching the closing delimiter, which has two more
  // dashes after the boundary.
  std::string delim = "--" + boundary + "\r\n";
  std::size_t pos = 0;
  while ((pos = r.body.find(delim, pos)) != std::string::npos) {
    std::size_t headEnd = r.body.find("\r\n\r\n", pos);
    std::string head = r.body.substr(pos, headEnd - pos);
    // The search starts at the end of this part's headers, so it finds the delimiter after the
    // part and not the one before it.
    std::size_t bodyEnd = r.body.find("\r\n--" + boundary, headEnd);
    EXPECT_NE(head.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
    // "Content-Range: " is 15 characters long, hence the offsets below. If it is the last header
    // of the part, no CRLF follows within head; the find gives npos and substr simply runs to the
    // end.
    std::size_t cr = head.find("Content-Range: ");
    parts.push_back(
        {head.substr(cr + 15, head.find("\r\n", cr) - cr - 15), r.body.substr(headEnd + 4, bodyEnd - headEnd - 4)});
    // This is the CRLF before the next delimiter, so the next search finds that delimiter. If none
    // was found, pos is npos and the loop ends.
    pos = bodyEnd;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].range, "bytes 0-9/51250");
  EXPECT_EQ(parts[0].bytes, js.substr(0, 10));
  EXPECT_EQ(parts[1].range, "bytes 100-119/51250");
  EXPECT_EQ(parts[1].bytes, js.substr(100, 20));
  EXPECT_THAT(r.body, testing::EndsWith("\r\n--" + boundary + "--\r\n"));
}

// "*" matches any existing file, so If-None-Match with it gives 304 for GET and HEAD and 412 for
// other methods. With no tag on the file, "abc" never matches: If-None-Match lets the request
// through and If-Match stops it.
TEST_F(Files, Preconditions) {
  struct Case {
    std::string method, header;
    int status;
  };
  const Case cases[] = {
      {"GET", "If-None-Match: *", 304},       {"HEAD", "If-None-Match: *", 304}, {"POST", "If-None-Match: *", 412},
      {"GET", "If-None-Match: \"abc\"", 200}, {"GET", "If-Match: \"abc\"", 412}, {"GET", "If-Match: *", 200},
  };
  for (const Case& c : cases) {
    e2e::Response r = e2e::Request(port(), c.method, "/favicon.png", {c.header});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.header;
    // Only a 200 carries the icon; 304 and 412 must come without a body.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.header;
    }
  }
}

TEST_F(Files, EveryMethodAndHead) {
  std::string robots = OnDisk("robots.txt");
  std::string raw = e2e::Exchange(port(), "HEAD /robots.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The flag tells the parser that no body follows; otherwise it would take the declared length at
  // its word and drop the answer as incomplete.
  auto head = e2e::ParseResponses(raw, {true});
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].Header("Content-Length").value_or(""), std::to_string(robots.size()));
  // The raw bytes must end with the blank line after the headers, which shows that no body was
  // sent.
  EXPECT_TRUE(raw.size() > 4 && raw.substr(raw.size() - 4) == "\r\n\r\n");

  // The method is not restricted for files: DELETE is answered like GET and removes nothing.
  e2e::Response del = e2e::Request(port(), "DELETE", "/robots.txt");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, robots);
}

// A HEAD of a file declares a length and sends no body: that is no short answer, so the
// connection stays for the request pipelined behind it.
TEST_F(Files, HeadOfAFileKeepsTheConnectionForTheNextRequest) {
  const std::string robots = OnDisk("robots.txt");
  // Both requests go out in one write. The flags {true, false} matter, since without the first one
  // the parser would read the start of the second answer as the body of the first.
  auto rs = e2e::ParseResponses(e2e::Exchange(port(),
                                              "HEAD /robots.txt HTTP/1.1\r\nHost: h\r\n\r\n"
                                              "GET /robots.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
                                {true, false});
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Header("Content-Length").value_or(""), std::to_string(robots.size()));
  // A "Connection: close" here would mean that the server gives up the connection after the HEAD.
  EXPECT_EQ(rs[0].Header("Connection"), std::nullopt);
  EXPECT_EQ(rs[1].body, robots);
}

TEST_F(Files, RelativeRedirectsKeepTheQuery) {
  e2e::Response index = e2e::Request(port(), "GET", "/de/css/index.html?x=1");
  EXPECT_EQ(index.status, 301);
  // Resolved against /de/css/index.html, "./" leads to /de/css/, with the query kept.
  EXPECT_EQ(index.Header("Location").value_or(""), "./?x=1");
  EXPECT_EQ(index.body, "");

  e2e::Response folder = e2e::Request(port(), "POST", "/de/css");
  EXPECT_EQ(folder.status, 301);
  // Resolved against /de/css, "css/" leads to /de/css/, so the language prefix is kept without
  // being named.
  EXPECT_EQ(folder.Header("Location").value_or(""), "css/");

  e2e::Response page = e2e::Request(port(), "GET", "/de/css/", {"HX-Request: true"});
  EXPECT_EQ(page.body, "<h2>css</h2>");
}

TEST_F(Files, TopFolderListing) {
  // The entries are in name order, with a slash after folders. Adding, removing or renaming
  // anything at the top level of web/static changes this text.
  const std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"css/\">css/</a>\n<a href=\"favicon.png\">favicon.png</a>\n<a href=\"fonts/\">fonts/</a>\n"
      "<a href=\"js/\">js/</a>\n<a href=\"robots.txt\">robots.txt</a>\n</pre>\n";
  // With or without the final slash the listing comes at once, unlike /de/css above, which is
  // redirected.
  for (std::string target : {"/de/", "/de", "/en", "/en/"}) {
    e2e::Response r = e2e::Request(port(), "POST", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.body, listing) << target;
  }
}

}  // namespace
