// The compiled-in files with QM_COMPRESS and QM_STATIC_MAX_AGE: precompressed forms, lifetimes
// and tags over real connections, and the start-up refusal of bad values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/harness.h"

namespace {

using ::testing::StartsWith;

// Compares what the server sends for its compiled-in files with the files in the source tree, in
// compressed and plain form. The Encoding tests share one server that has compression on and a
// lifetime of 600 seconds, and they only send requests to it. The other tests start servers of
// their own, because the settings are read from the environment at start. OnDisk supplies the
// expected bytes and Decoded undoes a coding with a command-line tool. This constant is a whole
// header line, the form in which Request takes extra headers.
constexpr const char* kBrowser = "Accept-Encoding: gzip, deflate, br, zstd";

// The path is relative to web/, so callers add "static/" or "precompressed/" themselves. A file
// that can't be read gives an empty string, which then fails the comparison with a body that has
// content.
std::string OnDisk(const std::string& rel) { return e2e::ReadFile(std::string(QM_SOURCE_DIR) + "/web/" + rel); }

// bytes run through a decoder ("brotli -d", "gzip -d"), as a browser would undo the coding.
std::string Decoded(const std::string& decoder, const std::string& bytes) {
  // The process ID keeps test processes running in parallel from overwriting each other's file.
  // Calls within one process reuse the name, so they must not overlap.
  const std::string in = testing::TempDir() + "encoded." + std::to_string(::getpid());
  std::FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // popen gives a pipe in one direction only, so the input comes from the file and the pipe
  // carries the output. If the decoder is not installed the result is empty and the caller's
  // comparison fails.
  std::FILE* p = ::popen((decoder + " -c <" + in).c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // pclose has waited for the decoder by now, so nothing still reads the file.
  std::remove(in.c_str());
  return out;
}

class Encoding : public ::testing::Test {
 protected:
  // The 600 here is the max-age the tests expect in Cache-Control; change them together.
  static void SetUpTestSuite() { server = new e2e::ServerProcess({"QM_COMPRESS=1", "QM_STATIC_MAX_AGE=600"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static int port() { return server->port(); }
  static inline e2e::ServerProcess* server = nullptr;
};

TEST_F(Encoding, TextFilesGoOutInTheAcceptedFormAndDecodeToTheFile) {
  struct Case {
    const char* accept;
    const char* coding;
    const char* suffix;
    const char* decoder;
  } codings[] = {
      {kBrowser, "br", ".br", "brotli -d"},
      {"Accept-Encoding: gzip", "gzip", ".gz", "gzip -d"},
  };
  for (const char* rel : {"css/input.css", "css/output.css", "js/htmx.min.js"}) {
    for (const Case& c : codings) {
      // The exact route and the fallback route under a language prefix answer alike.
      for (const char* prefix : {"", "/en"}) {
        // For css/output.css this gives "/css/output.css" and then "/en/css/output.css".
        const std::string path = std::string(prefix) + "/" + rel;
        SCOPED_TRACE(path + " " + c.accept);
        e2e::Response r = e2e::Request(port(), "GET", path, {c.accept});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Encoding").value_or(""), c.coding);
        EXPECT_EQ(r.Header("Vary").value_or(""), "Accept-Encoding");
        EXPECT_EQ(r.Header("Cache-Control").value_or(""), "public, max-age=600");
        // The pattern must match the whole value, so a weak tag, which begins with W/, would fail.
        // If-Range in RangesAreOfTheFormSent needs a strong one.
        EXPECT_THAT(r.Header("ETag").value_or(""), ::testing::MatchesRegex("\"[0-9a-f]{20}\""));
        EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(r.body.size()));
        // The body must equal the stored form byte for byte, for example
        // web/precompressed/css/output.css.br. The next check decodes it and compares it with
        // web/static/css/output.css, which catches a stored form that is out of date.
        EXPECT_TRUE(r.body == OnDisk(std::string("precompressed/") + rel + c.suffix));
        EXPECT_TRUE(Decoded(c.decoder, r.body) == OnDisk(std::string("static/") + rel));
        e2e::Response head = e2e::Request(port(), "HEAD", path, {c.accept});
        EXPECT_EQ(head.Header("Content-Length"), r.Header("Content-Length"));
        EXPECT_EQ(head.Header("ETag"), r.Header("ETag"));
        EXPECT_EQ(head.body, "");
      }
    }
    // Neither coding accepted: the file itself, still marked as one of several forms.
    e2e::Response plain = e2e::Request(port(), "GET", std::string("/") + rel, {"Accept-Encoding: identity"});
    EXPECT_FALSE(plain.Has("Content-Encoding")) << rel;
    // Vary has to be there on the plain answer too, or a cache could hand it to clients that
    // accept a coding, or the reverse.
    EXPECT_EQ(plain.Header("Vary").value_or(""), "Accept-Encoding") << rel;
    EXPECT_TRUE(plain.body == OnDisk(std::string("static/") + rel)) << rel;
  }
}

TEST_F(Encoding, ARepeatVisitRevalidatesWithoutABody) {
  for (const char* accept : {kBrowser, "Accept-Encoding: gzip", "Accept-Encoding: identity"}) {
    for (const char* path : {"/js/htmx.min.js", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2"}) {
      SCOPED_TRACE(std::string(path) + " " + accept);
      e2e::Response first = e2e::Request(port(), "GET", path, {accept});
      const std::string tag = first.Header("ETag").value_or("");
      // An empty tag would make the second request carry no usable condition.
      ASSERT_FALSE(tag.empty());
      e2e::Response again = e2e::Request(port(), "GET", path, {accept, "If-None-Match: " + tag});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.Header("ETag").value_or(""), tag);
      EXPECT_EQ(again.Header("Cache-Control").value_or(""), "public, max-age=600");
      EXPECT_FALSE(again.Has("Content-Length"));
    }
  }
  // Each form has its own tag: the tag of the Brotli form does not validate the gzip one.
  std::string brTag = e2e::Request(port(), "GET", "/css/output.css", {kBrowser}).Header("ETag").value_or("");
  // Were the tag shared, a client holding Brotli bytes would be told with 304 that they are also
  // the gzip form.
  e2e::Response gz =
      e2e::Request(port(), "GET", "/css/output.css", {"Accept-Encoding: gzip", "If-None-Match: " + brTag});
  EXPECT_EQ(gz.status, 200);
  EXPECT_NE(gz.Header("ETag").value_or(""), brTag);
}

TEST_F(Encoding, RangesAreOfTheFormSent) {
  const std::string br = OnDisk("precompressed/js/htmx.min.js.br");
  e2e::Response r = e2e::Request(port(), "GET", "/js/htmx.min.js", {kBrowser, "Range: bytes=0-99"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Encoding").value_or(""), "br");
  // Both ends of a range count, so 0-99 is 100 bytes, and the total after the slash is the length
  // of the Brotli form, not of the script.
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 0-99/" + std::to_string(br.size()));
  EXPECT_TRUE(r.body == br.substr(0, 100));

  const std::string tag = r.Header("ETag").value_or("");
  // The tag still matches, so the range is honoured and the rest of the same form follows.
  // Together with the first 100 bytes it makes up the whole Brotli file.
  e2e::Response tail =
      e2e::Request(port(), "GET", "/js/htmx.min.js", {kBrowser, "Range: bytes=100-", "If-Range: " + tag});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == br.substr(100));

  // Within the original's length, past the Brotli form's.
  e2e::Response past = e2e::Request(port(), "GET", "/js/htmx.min.js", {kBrowser, "Range: bytes=20000-"});
  // This holds only while the Brotli form is no longer than 20000 bytes; a larger script may need
  // a higher offset above.
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("Content-Range").value_or(""), "bytes */" + std::to_string(br.size()));
  // The error answer is not Brotli data, so it must not be labelled as such.
  EXPECT_FALSE(past.Has("Content-Encoding"));
}

TEST_F(Encoding, PagesAndFilesWithoutFormsAreAsBefore) {
  for (const char* path : {"/de/", "/de/asdf"}) {
    e2e::Response page = e2e::Request(port(), "GET", path, {kBrowser});
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_FALSE(page.Has("Content-Encoding")) << path;
    EXPECT_FALSE(page.Has("Cache-Control")) << path;
    EXPECT_FALSE(page.Has("ETag")) << path;
  }
  e2e::Response robots = e2e::Request(port(), "GET", "/robots.txt", {kBrowser});
  EXPECT_FALSE(robots.Has("Content-Encoding"));  // too short to gain from a coding
  EXPECT_FALSE(robots.Has("Vary"));
  // The lifetime applies to a file without compressed forms as well; only the headers about
  // codings are absent.
  EXPECT_EQ(robots.Header("Cache-Control").value_or(""), "public, max-age=600");
  EXPECT_TRUE(robots.body == OnDisk("static/robots.txt"));
}

// Off, a browser's request gets what it got before there were any forms or tags.
TEST(EncodingOff, ABrowserGetsTheFileAsBefore) {
  e2e::ServerProcess p({"QM_COMPRESS=0", "QM_STATIC_MAX_AGE="});
  for (const char* rel : {"css/output.css", "js/htmx.min.js"}) {
    e2e::Response r = e2e::Request(p.port(), "GET", std::string("/") + rel, {kBrowser, "If-None-Match: \"x\""});
    EXPECT_EQ(r.status, 200) << rel;
    std::vector<std::string> names;
    for (auto& [name, value] : r.headers) names.push_back(name);
    // ElementsAre fixes the names, their number and their order, so a stray Vary, ETag,
    // Cache-Control or Content-Encoding fails here without a check of its own.
    EXPECT_THAT(names, ::testing::ElementsAre("Content-Type", "Accept-Ranges", "Content-Length", "Connection", "Date"))
        << rel;
    EXPECT_TRUE(r.body == OnDisk(std::string("static/") + rel)) << rel;
  }
}

// The last case is one second above the upper limit, 31536000, which is 365 days of 86400 seconds.
// The message repeats the setting as it was given.
TEST(StartUp, InvalidFileSettingsAreRefused) {
  struct Case {
    const char* env;
    const char* error;
  } cases[] = {
      {"QM_COMPRESS=yes", "ERROR invalid setting err=\"QM_COMPRESS=yes: want 0 or 1\""},
      {"QM_COMPRESS=2", "ERROR invalid setting err=\"QM_COMPRESS=2: want 0 or 1\""},
      {"QM_STATIC_MAX_AGE=1d",
       "ERROR invalid setting err=\"QM_STATIC_MAX_AGE=1d: want a whole number of seconds from 0 to 31536000\""},
      {"QM_STATIC_MAX_AGE=31536001",
       "ERROR invalid setting err=\"QM_STATIC_MAX_AGE=31536001: want a whole number of seconds from 0 to 31536000\""},
  };
  for (const Case& c : cases) {
    // With waiting on, the harness would take the early exit for a lost port, try three times and
    // throw.
    e2e::ServerProcess p({c.env}, false);
    EXPECT_EQ(p.WaitExit(), 1) << c.env;
    // Refused before anything else happens: no file registered, no start line.
    EXPECT_THAT(p.LogRecords(), ::testing::ElementsAre(c.error)) << c.env;
  }
}

}  // namespace
