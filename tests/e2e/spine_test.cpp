// Start-up, routing, redirects and the HTTP/1.x protocol, against the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The server outlives a single test here, so its log may already hold lines from earlier ones.
// Tests that check the log therefore take a count first and look only past it.
class Spine : public e2e::SharedServerTest {};

// Cuts the fixed prefix off the first start record and returns the rest, such as ":3000". If no
// such record came, the result is empty, so the caller's comparison fails instead of indexing an
// empty vector.
std::string StartedAddr(const e2e::ServerProcess& p) {
  auto lines = p.WaitRecords("INFO Server started", 1);
  return lines.empty() ? "" : lines[0].substr(std::string("INFO Server started addr=").size());
}

TEST(StartUp, PortIsReadAsDecimalWithDefault8080) {
  struct Case {
    const char* value;  // nullptr: PORT unset
    const char* addr;
  };
  // One leading plus and leading zeros are accepted, and 03000 is decimal 3000, not octal. Spaces,
  // underscores, letters, an empty value and zero in either sign all fall back to 8080.
  const Case cases[] = {
      {nullptr, ":8080"},  {"", ":8080"},      {"0", ":8080"},     {"-0", ":8080"},
      {"abc", ":8080"},    {"3000 ", ":8080"}, {" 3000", ":8080"}, {"3_000", ":8080"},
      {"0x1F90", ":8080"}, {"3000", ":3000"},  {"+3000", ":3000"}, {"03000", ":3000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env;
    if (c.value) env.push_back(std::string("PORT=") + c.value);
    else env.push_back("PORT");  // not NAME=value: the variable stays unset
    e2e::ServerProcess p(env, false);
    // The start line is written before the server listens, so this checks how the value was read,
    // not that the port could be bound.
    EXPECT_EQ(StartedAddr(p), c.addr) << (c.value ? c.value : "(unset)");
  }
}

TEST(StartUp, InvalidPortsFailToListen) {
  // One value below the range, one above it, and one too large for a signed 64-bit integer.
  for (const char* value : {"-1", "70000", "99999999999999999999"}) {
    e2e::ServerProcess p({std::string("PORT=") + value}, false);
    EXPECT_EQ(p.WaitExit(), 1) << value;
    // Read only after the exit, so that the last record is the process's final word.
    auto records = p.LogRecords();
    // The index size() - 2 below would wrap around with fewer than two records, so the test stops
    // here first.
    ASSERT_EQ(records.size() >= 2, true) << value;
    // The oversized number is clamped to the largest signed 64-bit value, 2^63 - 1, and is
    // reported that way. The other values appear in the log as they were given.
    std::string port = std::string(value) == "99999999999999999999" ? "9223372036854775807" : value;
    EXPECT_EQ(records[records.size() - 2], "INFO Server started addr=:" + port);
    EXPECT_EQ(records.back(), "ERROR Server failed to start error=\"cannot listen on :" + port + ": port " + port +
                                  " is not between 1 and 65535\"");
  }
}

TEST(StartUp, PortInUseFailsAfterTheStartLine) {
  // Stays in scope to the end of the test, so its port is still held when the second server tries
  // to listen.
  e2e::ServerProcess first;
  e2e::ServerProcess second({"PORT=" + std::to_string(first.port())}, false);
  EXPECT_EQ(second.WaitExit(), 1);
  auto records = second.LogRecords();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2], "INFO Server started addr=:" + std::to_string(first.port()));
  EXPECT_EQ(records.back(), "ERROR Server failed to start error=\"cannot listen on :" + std::to_string(first.port()) +
                                ": Address already in use\"");
}

TEST(StartUp, FilesAreRegisteredBeforeTheStartLine) {
  e2e::ServerProcess p;
  auto records = p.WaitRecords("INFO Server started", 1);
  std::vector<std::string> head;
  // Keeps the records up to and including the start line, since anything logged later is of no
  // interest here. The wait above makes sure that line is already present.
  for (auto& r : p.LogRecords()) {
    head.push_back(r);
    if (r.rfind("INFO Server started", 0) == 0) break;
  }
  // ElementsAre also fixes the order: the files are registered by path in byte order, so
  // "Outfit-Latin-" comes before "Outfit-LatinExt".
  EXPECT_THAT(head, ElementsAre("INFO registering file path=/css/input.css",
                                "INFO registering file path=/css/output.css", "INFO registering file path=/favicon.png",
                                "INFO registering file path=/fonts/Outfit-Latin-Variable.woff2",
                                "INFO registering file path=/fonts/Outfit-LatinExt-Variable.woff2",
                                "INFO registering file path=/js/htmx.min.js", "INFO registering file path=/robots.txt",
                                "INFO Server started addr=:" + std::to_string(p.port())));
}

TEST_F(Spine, LanguageRedirects) {
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::string location;
  };
  // German is the default. An unsupported language is skipped, so "fr, en" gives /en/, while the
  // space in "en ;q=0.5" makes that entry not count. The prefix is case-sensitive, so /DE/x is an
  // ordinary path and gets /de in front. Queries survive, and percent escapes come back in lower
  // case.
  const std::vector<Case> cases = {
      {"GET", "/", {}, "/de/"},
      {"GET", "/", {"Accept-Language: en-US,en;q=0.9,de;q=0.8"}, "/en/"},
      {"GET", "/x/", {}, "/de/x/"},
      {"GET", "/x?y=1", {}, "/de/x?y=1"},
      {"GET", "/xx/y", {}, "/de/xx/y"},
      {"GET", "/DE/x", {}, "/de/DE/x"},
      {"GET", "/caf%C3%A9", {}, "/de/caf%c3%a9"},
      {"GET", "/favicon.png/", {}, "/de/favicon.png/"},
      {"GET", "/x", {"Accept-Language: fr, en"}, "/en/x"},
      {"GET", "/x", {"Accept-Language: en ;q=0.5"}, "/de/x"},
  };
  for (const Case& c : cases) {
    e2e::Response r = e2e::Request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, 302) << c.target;
    // The "?" matches no expected location, so a missing header shows up as a plain mismatch.
    EXPECT_EQ(r.Header("Location").value_or("?"), c.location) << c.target;
  }
}

TEST_F(Spine, RedirectAnswerFormDependsOnTheMethod) {
  e2e::Response get = e2e::Request(port(), "GET", "/x?a=1&b=2");
  EXPECT_EQ(get.statusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(get.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The ampersand of the query has to be escaped inside the HTML attribute.
  EXPECT_EQ(get.body, "<a href=\"/de/x?a=1&amp;b=2\">Found</a>.\n\n");

  EXPECT_EQ(e2e::Request(port(), "GET", "/").body, "<a href=\"/de/\">Found</a>.\n\n");

  e2e::Response head = e2e::Request(port(), "HEAD", "/");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.Header("Location").value_or(""), "/de/");
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  e2e::Response post = e2e::Request(port(), "POST", "/");
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(post.Header("Location").value_or(""), "/de/");
  EXPECT_FALSE(post.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(Spine, UncleanPathsAreRedirectedWith307) {
  struct Case {
    std::string method, target, location;
  };
  // Dots are decoded before the path is cleaned, so /de/%2E%2E/x becomes /de/../x and then /x.
  // That result gets no language prefix in this step.
  const std::vector<Case> cases = {
      {"GET", "/de//x?y=1", "/de/x?y=1"}, {"GET", "/de/./x?y=1", "/de/x?y=1"}, {"GET", "/de/a/../x", "/de/x"},
      {"POST", "/de//x", "/de/x"},        {"GET", "/de/%2E%2E/x", "/x"},
  };
  for (const Case& c : cases) {
    e2e::Response r = e2e::Request(port(), c.method, c.target);
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.Header("Location").value_or("?"), c.location) << c.target;
    if (c.method == "GET") EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Temporary Redirect</a>.\n\n") << c.target;
    else EXPECT_EQ(r.body, "") << c.target;
  }
}

TEST_F(Spine, AsteriskTarget) {
  e2e::Response get = e2e::Request(port(), "GET", "*");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.Header("Connection").value_or(""), "close");

  e2e::Response options = e2e::Request(port(), "OPTIONS", "*");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("Content-Length").value_or(""), "0");
  EXPECT_EQ(options.body, "");
}

TEST_F(Spine, RequestLogLines) {
  // Asking for zero lines returns what is there already, which gives the baseline.
  int before = static_cast<int>(server->WaitRecords("INFO request ", 0).size());
  e2e::Request(port(), "GET", "/asdf");
  e2e::Request(port(), "GET", "/de//x?y=1");
  e2e::Request(port(), "GET", "*");
  e2e::Request(port(), "OPTIONS", "*");
  e2e::Request(port(), "GET", "/de/a%20b");
  // Five requests but four lines: OPTIONS * is answered without being logged, whereas the rejected
  // GET * is logged.
  auto lines = server->WaitRecords("INFO request ", before + 4);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(before + 4));
  std::vector<std::string> mine(lines.begin() + before, lines.end());
  std::regex form("INFO request method=GET path=(.*) duration=[0-9.]+(ns|µs|ms|s)");
  // Logged paths are decoded and carry no query, and one with a space is quoted. /de/a%20b loses
  // its language prefix, but the unclean /de//x keeps it.
  std::vector<std::string> paths;
  for (auto& l : mine) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    paths.push_back(m[1]);
  }
  // Each request had a connection of its own, and lines of different connections may come in
  // another order than their answers.
  EXPECT_THAT(paths, UnorderedElementsAre("/asdf", "/de//x", "*", "\"/a b\""));
}

TEST_F(Spine, KeepAlivePipeliningAndHead) {
  std::string req =
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // The flags mark which answer belongs to HEAD. Such an answer may announce a length without
  // sending a body, and the parser must not take the next answer's bytes for it.
  auto rs = e2e::ParseResponses(e2e::Exchange(port(), req), {false, true, false});
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Header("Location").value_or(""), "/de/a");
  EXPECT_EQ(rs[1].Header("Location").value_or(""), "/de/b");
  EXPECT_EQ(rs[1].body, "");
  EXPECT_EQ(rs[2].Header("Location").value_or(""), "/de/c");
  EXPECT_EQ(rs[2].Header("Connection").value_or(""), "close");
}

TEST_F(Spine, Http10ClosesUnlessAskedToKeepAlive) {
  // Both requests are sent at once, but HTTP/1.0 closes after the first by default, so the second
  // must stay unanswered.
  std::string raw = e2e::Exchange(port(), "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  auto rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Header("Location").value_or(""), "/de/a");

  // Only the first request asks to keep the connection, so the second is answered too and then
  // ends it.
  raw = e2e::Exchange(port(), "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  rs = e2e::ParseResponses(raw);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Header("Connection").value_or(""), "keep-alive");
}

TEST_F(Spine, MalformedRequestsGetAShortAnswerAndNoLogLine) {
  int before = static_cast<int>(server->WaitRecords("INFO request ", 0).size());
  struct Case {
    std::string bytes;
    int status;
  };
  // In order: no valid request line, HTTP/1.1 without Host, an unsupported transfer coding, an
  // unsupported version, and a header of over a million bytes.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    auto rs = e2e::ParseResponses(e2e::Exchange(port(), c.bytes));
    // Exactly one answer, even where more bytes were sent than the server cares to read; it also
    // guards rs[0] below.
    ASSERT_EQ(rs.size(), 1u) << c.status;
    EXPECT_EQ(rs[0].status, c.status);
    EXPECT_EQ(rs[0].Header("Connection").value_or(""), "close");
  }
  // A good request afterwards is still answered, and only it is logged.
  EXPECT_EQ(e2e::Request(port(), "GET", "/ok").status, 302);
  // The good request accounts for the one new line, so a logged malformed request would push the
  // count past before + 1.
  auto lines = server->WaitRecords("INFO request ", before + 1);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(before + 1));
}

}  // namespace
