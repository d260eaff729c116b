// What a request can make the server say, against the real binary: no redirect to another host,
// no header of the client's making, no markup of the client's in a page, no file from outside the
// static folder, and no log line broken by the client's bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  std::string head;  // status line and header lines, as sent
  e2e::Response response;
};

// One request on a new connection, target and method as given byte for byte.
Answer SendTo(int port, const std::string& method, const std::string& target, const std::string& extra) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
  std::string raw = e2e::Exchange(port, req, std::chrono::milliseconds(2000));
  Answer a;
  a.head = raw.substr(0, raw.find("\r\n\r\n"));
  auto rs = e2e::ParseResponses(raw, {method == "HEAD"});
  if (!rs.empty()) a.response = rs.front();
  return a;
}

class Security : public e2e::SharedServerTest {
 protected:
  static Answer Send(const std::string& method, const std::string& target, const std::string& extra = "") {
    return SendTo(port(), method, target, extra);
  }
};

// Where a browser goes for a Location: it drops leading C0 controls and blanks and every tab,
// CR and LF, and reads "\" as "/". Two slashes in front then name another host.
bool NamesAnotherHost(std::string loc) {
  std::string cleaned;
  std::size_t i = 0;
  while (i < loc.size() && static_cast<unsigned char>(loc[i]) <= 0x20) ++i;
  for (; i < loc.size(); ++i) {
    char c = loc[i];
    if (c == '\t' || c == '\r' || c == '\n') continue;
    cleaned += c == '\\' ? '/' : c;
  }
  if (cleaned.rfind("//", 0) == 0) return true;
  // A scheme in front ("http:", "javascript:") leaves the site as well.
  std::size_t colon = cleaned.find(':');
  return colon != std::string::npos && cleaned.find_first_of("/?#") > colon;
}

// A relative Location resolved against the path it answered, as a browser does.
std::string Resolve(const std::string& base, const std::string& loc) {
  if (!loc.empty() && loc[0] == '/') return loc;
  std::string dir = base.substr(0, base.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + loc;
}

TEST_F(Security, NoRedirectNamesAnotherHost) {
  const std::vector<std::string> targets = {
      "//evil.example",
      "//evil.example/",
      "///evil.example",
      "/./\\evil.example",
      "/.//evil.example",
      "/%2F%2Fevil.example",
      "/%2f/evil.example",
      "/de/..//evil.example",
      "/de/../..//evil.example",
      "/\\evil.example",
      "/\\\\evil.example",
      "/de/%5C%5Cevil.example",
      "/%5C%5Cevil.example",
      "/%5C/evil.example",
      "/%2F%5Cevil.example",
      "/%09/evil.example",
      "/%09%09evil.example",
      "/%0d%0a/evil.example",
      "/%20/evil.example",
      "/de/%2E%2E/%2F%2Fevil.example",
      "/de/%2e%2e//evil.example",
      "/.%2e//evil.example",
      "/de/css/..//evil.example",
      "/de//evil.example/index.html",
      "/de/%2F%2Fevil.example/index.html",
      "/de/css/index.html?//evil.example",
      "/de/css?//evil.example",
      "/css/../..//evil.example",
      "http://evil.example//evil.example",
      "http://evil.example/\\evil.example",
      "/http://evil.example",
      "/javascript:alert(1)",
      "/de/%2F%2F",
      "/%2F",
      "/de/..",
      "/de/.%2E/%2F/evil.example",
      "/de/fonts",
      "/de/js?/\\evil.example",
  };
  const std::vector<std::string> languages = {"", "Accept-Language: en\r\n", "Accept-Language: //evil.example\r\n"};
  for (const std::string& start : targets) {
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      for (const std::string& lang : languages) {
        std::string target = start;
        // Follow the redirects a few hops: a clean one may lead to another that is not.
        for (int hop = 0; hop < 4; ++hop) {
          Answer a = Send(method, target, lang);
          auto loc = a.response.Header("Location");
          if (!loc) break;
          SCOPED_TRACE(method + " " + target + " (from " + start + ")");
          EXPECT_FALSE(NamesAnotherHost(*loc)) << *loc;
          for (unsigned char c : *loc) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << *loc;
          target = Resolve(target, *loc);
        }
      }
    }
  }
}

// The targets above meet every kind of redirect: language (302), cleaning (307), file server (301).
TEST_F(Security, NoRedirectKindIsLeftOut) {
  EXPECT_EQ(Send("GET", "/%2F%2Fevil.example").response.status, 302);
  EXPECT_EQ(Send("GET", "/de/..//evil.example").response.status, 307);
  EXPECT_EQ(Send("POST", "/de/css?//evil.example").response.status, 301);
  EXPECT_EQ(Send("GET", "/de/css/index.html?//evil.example").response.status, 301);
}

TEST_F(Security, CarriageReturnAndLineFeedNeverReachAHeader) {
  const std::vector<std::string> targets = {
      "/%0d%0aSet-Cookie:%20evil=1",        "/%0aSet-Cookie:%20evil=1",
      "/%0dSet-Cookie:%20evil=1",           "/de/%0d%0aSet-Cookie:%20evil=1",
      "/de//%0d%0aSet-Cookie:%20evil=1",    "/de/./%0d%0aSet-Cookie:%20evil=1",
      "/x?%0d%0aSet-Cookie:%20evil=1",      "/de/css/index.html?%0d%0aSet-Cookie:%20evil=1",
      "/de/css?%0d%0aSet-Cookie:%20evil=1", "/%E5%98%8A%E5%98%8DSet-Cookie:%20evil=1",
      "/de/a/%0d%0a%0d%0a<html>evil",       "/%0d%0a%0d%0a<html>evil",
  };
  const std::set<std::string> known = {"Location",      "Content-Type",          "Content-Length", "Date",
                                       "Connection",    "Transfer-Encoding",     "Vary",           "Accept-Ranges",
                                       "Content-Range", "X-Content-Type-Options"};
  for (const std::string& target : targets) {
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(method + " " + target);
      Answer a = Send(method, target);
      ASSERT_FALSE(a.head.empty());
      // Every line of the header ends in CR LF and holds no other CR or LF.
      std::size_t start = 0;
      while (start < a.head.size()) {
        std::size_t end = a.head.find("\r\n", start);
        if (end == std::string::npos) end = a.head.size();
        std::string line = a.head.substr(start, end - start);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        if (start > 0) {
          EXPECT_TRUE(known.count(line.substr(0, line.find(':')))) << line;
        }
        start = end + 2;
      }
      EXPECT_FALSE(a.response.Has("Set-Cookie"));
    }
  }
}

std::string EscapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

TEST_F(Security, MarkupInThePathNeverReachesAPageUnescaped) {
  // Markers that would be an element or break out of an attribute if written as they are.
  const std::vector<std::string> payloads = {"<qm-evil>",           "\"><qm-evil>",      "'><qm-evil>",
                                             "\" onmouseover=\"qm", "' onmouseover='qm", "</h2><qm-evil>",
                                             "&lt;qm-evil&gt;"};
  auto encode = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-') out += static_cast<char>(c);
      else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
  };
  auto rawSafe = [](const std::string& s) { return s.find(' ') == std::string::npos; };
  for (const std::string& p : payloads) {
    std::vector<std::string> forms = {encode(p)};
    if (rawSafe(p)) forms.push_back(p);
    for (const std::string& f : forms) {
      // The payload as a first segment (language redirect), as the page's segment (heading and
      // language links), deeper (file server), in the query, and on the home page's query.
      const std::vector<std::string> targets = {"/" + f,          "/" + f + "/x",    "/de/" + f,
                                                "/en/" + f + "/", "/de/a/" + f,      "/de/x?" + f,
                                                "/de/?c=" + f,    "/" + f + "?" + f, "/de//" + f};
      for (const std::string& target : targets) {
        for (const std::string& extra : {std::string(), std::string("HX-Request: true\r\n")}) {
          SCOPED_TRACE(target + (extra.empty() ? "" : " (fragment)"));
          Answer a = Send("GET", target, extra);
          ASSERT_NE(a.response.status, 0);
          const std::string& body = a.response.body;
          EXPECT_THAT(body, Not(HasSubstr("<qm-evil")));
          EXPECT_THAT(body, Not(HasSubstr("\" onmouseover=")));
          EXPECT_THAT(body, Not(HasSubstr("' onmouseover=")));
          EXPECT_THAT(body, Not(HasSubstr("</h2><qm")));
          // The page of that segment shows it, escaped (and "&lt;" as sent becomes "&amp;lt;");
          // a payload with a slash is two segments, which no page takes.
          if (target == "/de/" + f && p.find('/') == std::string::npos) {
            EXPECT_EQ(a.response.status, 200);
            EXPECT_THAT(body, HasSubstr("<h2>" + EscapeHTML(p) + "</h2>"));
          }
        }
      }
    }
  }
}

TEST_F(Security, FileServerNeverLeavesItsFolder) {
  // Every file the static folder holds; a 200 that is not a page or a listing is one of them.
  std::set<std::string> files;
  for (const char* f : {"css/input.css", "css/output.css", "favicon.png", "fonts/Outfit-Latin-Variable.woff2",
                        "fonts/Outfit-LatinExt-Variable.woff2", "js/htmx.min.js", "robots.txt"})
    files.insert(e2e::ReadFile(std::string(QM_SOURCE_DIR) + "/web/static/" + f));
  const std::set<std::string> names = {"css/",
                                       "favicon.png",
                                       "fonts/",
                                       "js/",
                                       "robots.txt",
                                       "input.css",
                                       "output.css",
                                       "Outfit-Latin-Variable.woff2",
                                       "Outfit-LatinExt-Variable.woff2",
                                       "htmx.min.js"};
  const std::vector<std::string> targets = {
      "/de/../../etc/passwd",
      "/de/%2e%2e/%2e%2e/etc/passwd",
      "/de/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/de/..%2f..%2fetc%2fpasswd",
      "/de/css/..%2F..%2F..%2Fetc%2Fpasswd",
      "/de/css/%2e%2e%5c%2e%2e%5cetc%5cpasswd",
      "/de/..\\..\\etc\\passwd",
      "/de/css\\..\\..\\etc\\passwd",
      "/de/static/css/output.css",
      "/de/../static/css/output.css",
      "/de/%2e%2e/static/robots.txt",
      "/de/css/../../static/robots.txt",
      "/css/../../../etc/passwd",
      "/css/%2e%2e/%2e%2e/etc/passwd",
      "/de/%00/etc/passwd",
      "/de/css/output.css%00.png",
      "/de/.%2e/.%2e/etc/passwd",
      "/de/css/.%2e/.%2e/web/resource.cpp",
      "/de/%2e%2e",
      "/de/css/%2e%2e/",
      "/de/%2e/",
      "/de/fonts/..%2f..%2f..%2f..%2fproc%2fself%2fenviron",
      "/de/....//....//etc/passwd",
      "/de/%252e%252e/%252e%252e/etc/passwd",
  };
  for (const std::string& start : targets) {
    for (const std::string method : {"GET", "POST", "PUT"}) {
      std::string target = start;
      for (int hop = 0; hop < 5; ++hop) {
        SCOPED_TRACE(method + " " + target + " (from " + start + ")");
        Answer a = Send(method, target);
        const e2e::Response& r = a.response;
        ASSERT_NE(r.status, 0);
        EXPECT_THAT(r.body, Not(HasSubstr("root:")));
        EXPECT_THAT(r.body, Not(HasSubstr("PATH=")));
        if (auto loc = r.Header("Location")) {
          target = Resolve(target, *loc);
          continue;
        }
        if (r.status == 200 && r.body.rfind("<!doctype html>\n<meta", 0) == 0) {
          // A folder listing: only names from the static folder.
          std::regex link("<a href=\"([^\"]*)\">");
          for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it)
            EXPECT_TRUE(names.count((*it)[1].str())) << (*it)[1].str();
        } else if (r.status == 200 && r.body.find("<h2") == std::string::npos) {
          EXPECT_TRUE(files.count(r.body)) << "a 200 that is neither a page nor a static file";
        }
        break;
      }
    }
  }
}

TEST_F(Security, LogLinesStayWholeWhateverTheRequestHolds) {
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/de/a%0ab"},       {"GET", "/a%0aINFO%20request%20method=GET"},
      {"GET", "/de/%1b[31mred"},  {"GET", "/de/%0d%0a"},
      {"GET", "/de/%00"},         {"GET", "/de/%7f"},
      {"GET", "/de/%e2%80%a8"},   {"GET", "/de/%c2%85"},
      {"GET", "/de/%ff%fe"},      {"GET", "/de/%e2%80%ae"},
      {"GET", "/de/a%20b=c%22d"}, {"POST", "/de/%0a/x"},
      {"G%0aET", "/de/x"},        {"X\\Y", "/de/x"},
      {"GET", "/de//%0a"},        {"DELETE", "/robots.txt%0a"},
      {"GET", "/de/x?%0a=%1b"},   {"OPTIONS", "/%0a"},
  };
  const std::vector<std::string> headers = {"",
                                            "HX-Request: a\xe2\x80\xa8"
                                            "b\r\n",
                                            "HX-Request: \x7f\r\n", "HX-Request: tr\xc2\x85ue\r\n",
                                            "Accept-Language: \xc2\x85"
                                            "en\r\n"};
  for (const auto& [method, target] : requests)
    for (const std::string& h : headers) Send(method, target, h);
  // Raw bytes that the parser refuses must not reach the log either.
  Send(
      "G\x1b"
      "ET",
      "/de/x");
  Send("GET", "/de/\x1b");

  // The last line is the request log of this request, so every earlier one is written.
  Send("GET", "/de/last");
  server->WaitRecords("INFO request method=GET path=/last", 1);
  const std::string err = server->Stderr();
  for (unsigned char c : err) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "raw byte " << int(c) << " in the log";
  }
  EXPECT_THAT(err, Not(HasSubstr("\xe2\x80\xa8")));  // line separator
  EXPECT_THAT(err, Not(HasSubstr("\xc2\x85")));      // next line
  EXPECT_THAT(err, Not(HasSubstr("\xe2\x80\xae")));  // right-to-left override
  const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ((DEBUG|INFO|ERROR) \S.*|accept on .*|exception .*while serving .*)$)");
  const std::regex request(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO request method=(\S+|"[^"]*") path=(\S+|"([^"\\]|\\.)*") duration=\S+$)");
  int requestLines = 0;
  for (const std::string& l : server->StderrLines()) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    if (l.find(" INFO request ") != std::string::npos) {
      ++requestLines;
      EXPECT_TRUE(std::regex_match(l, request)) << l;
    }
  }
  EXPECT_GT(requestLines, static_cast<int>(requests.size()));
  for (const std::string& l : server->StdoutLines()) EXPECT_THAT(l, testing::AnyOf("layout:  true", "layout:  false"));
}

}  // namespace
