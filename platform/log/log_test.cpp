#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string Text(std::string_view v) {
  std::string out;
  AppendText(out, v);
  return out;
}

std::string Dur(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string Record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string out;
  AppendRecord(out, level, message, attrs);
  return out;
}

// Collects whole lines handed to the sink; restores the descriptor output when it goes away.
class Capture {
 public:
  Capture() {
    SetOutputForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() { SetOutputForTesting(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const char* const kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

// The date and time, then exactly rest (a regular expression).
::testing::AssertionResult StampedLine(const std::string& line, const std::string& rest) {
  if (std::regex_match(line, std::regex(kStamp + (" " + rest)))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "line: " << line;
}

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(AppendText, QuotesOnlyWhenNeeded) {
  const TextCase cases[] = {
      {"plain ascii", "/asdf", "/asdf"},
      {"punctuation stays bare", "a,b;c:[d]", "a,b;c:[d]"},
      {"lone backslash stays bare", R"(a\b)", R"(a\b)"},
      {"plain non-ascii word", "café", "café"},
      {"german", "Grüße", "Grüße"},
      {"combining mark", "e\xcc\x81", "e\xcc\x81"},
      {"emoji is a symbol", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"empty", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", R"(a"b)", R"("a\"b")"},
      {"backslash inside quotes", R"(a \b)", R"("a \\b")"},
      {"bell", "\a", R"("\a")"},
      {"backspace", "\b", R"("\b")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"line feed", "a\nb", R"("a\nb")"},
      {"vertical tab", "\v", R"("\v")"},
      {"form feed", "\f", R"("\f")"},
      {"carriage return", "\r", R"("\r")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"other control", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"stray continuation", "a\x80", R"("a\x80")"},
      {"truncated two-byte at end", "caf\xc3", R"("caf\xc3")"},
      {"truncated three-byte before ascii", "\xe2\x82x", R"("\xe2\x82x")"},
      {"overlong two-byte", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"replacement character kept inside quotes", "a\xef\xbf\xbd", "\"a\xef\xbf\xbd\""},
      {"next line U+0085", "a\xc2\x85", R"("a\u0085")"},
      {"no-break space U+00A0", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"zero-width space U+200B", "a\xe2\x80\x8b", R"("a\u200b")"},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"printable kept beside escapes", "café\tüber", "\"café\\tüber\""},
      {"invalid byte amid valid text", "a\xffü c", "\"a\\xffü c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;
}

TEST(AppendDuration, PicksUnitAndTrimsDecimals) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {2us, "2µs"},
      {412305ns, "412.305µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-12ns, "-12ns"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dur(c.in), c.want) << c.in.count() << "ns";
}

TEST(LevelName, NamedAndOffsetLevels) {
  const struct {
    int level;
    const char* want;
  } cases[] = {
      {-4, "DEBUG"}, {0, "INFO"},   {8, "ERROR"},  {4, "WARN"},    {-5, "DEBUG-1"},
      {-3, "DEBUG+1"}, {2, "INFO+2"}, {6, "WARN+2"}, {9, "ERROR+1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want) << c.level;
    EXPECT_THAT(Record(static_cast<Level>(c.level), "m", {}), ::testing::StartsWith(std::string(c.want) + " m"));
  }
}

// An error whose message is produced afresh by each call.
class LoggingError : public ErrorBase {
 public:
  std::string Message() const override {
    Info("inner", {Int("n", 1)});
    return "outer failure";
  }
};

TEST(AppendRecord, WholeLines) {
  const platform::Error none;
  const platform::Error plain = platform::Error::New("boom");
  const platform::Error spaced = platform::Error::New("listen tcp :8080: address already in use");
  const platform::Error blank = platform::Error::New("");
  const std::vector<std::string_view> noViews;
  const std::vector<std::string_view> oneView = {"de"};
  const std::vector<std::string_view> twoViews = {"de", "asdf"};
  const std::vector<std::string_view> quotedView = {R"(a"b)"};
  const std::vector<std::string_view> emptyElems = {"", ""};
  const std::vector<std::string_view> oneEmpty = {""};
  const std::vector<std::string> strings = {"a b", "c\n"};
  const std::vector<std::string> oneString = {"x"};

  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"request line",
       Record(Level::Info, "request", {String("method", "GET"), String("path", "/asdf"), Duration("duration", 412305ns)}),
       "INFO request method=GET path=/asdf duration=412.305µs\n"},
      {"no attributes", Record(Level::Error, "could not extract request path from context", {}),
       "ERROR could not extract request path from context\n"},
      {"message and keys unchanged", Record(Level::Debug, "HX-Request x=\"y\"", {String("a b", "")}),
       "DEBUG HX-Request x=\"y\" a b=\"\"\n"},
      {"quoted path", Record(Level::Info, "request", {String("path", "/a b")}), "INFO request path=\"/a b\"\n"},
      {"ints", Record(Level::Info, "n", {Int("a", 0), Int("b", -42), Int("c", INT64_MIN)}),
       "INFO n a=0 b=-42 c=-9223372036854775808\n"},
      {"errors", Record(Level::Error, "e", {Err("a", none), Err("b", plain), Err("c", spaced), Err("d", blank)}),
       "ERROR e a=<nil> b=boom c=\"listen tcp :8080: address already in use\" d=\"\"\n"},
      {"view lists",
       Record(Level::Info, "path for lang",
              {Strings("a", noViews), Strings("b", oneView), Strings("c", twoViews), Strings("d", quotedView)}),
       "INFO path for lang a=[] b=[de] c=\"[de asdf]\" d=\"[a\\\"b]\"\n"},
      {"lists with empty elements", Record(Level::Info, "l", {Strings("a", oneEmpty), Strings("b", emptyElems)}),
       "INFO l a=[] b=\"[ ]\"\n"},
      {"string lists", Record(Level::Info, "l", {Strings("a", strings), Strings("b", oneString)}),
       "INFO l a=\"[a b c\\n]\" b=[x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(AppendTime, LocalTimeCachedPerSecond) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // A fixed-offset zone needs no zone database: two hours east of UTC.
  setenv("TZ", "QQQ-2", 1);
  tzset();

  const auto at = [](std::int64_t secs, std::chrono::nanoseconds extra = 0ns) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + extra);
  };
  const struct {
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {
      {at(1766325787), "2025/12/21 16:03:07"},
      {at(1766325787, 999ms), "2025/12/21 16:03:07"},  // no fraction, and no rounding up
      {at(1766325788), "2025/12/21 16:03:08"},
      {at(1766325787), "2025/12/21 16:03:07"},          // going back a second recomputes too
      {at(1704060000), "2024/01/01 00:00:00"},          // year, month and day roll over
      {at(1709248332), "2024/03/01 01:12:12"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendTime(out, c.t);
    EXPECT_EQ(out, std::string("x") + c.want);
  }

  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Logger, LevelGatesLines) {
  Capture cap;
  EXPECT_EQ(GetLevel(), Level::Info);
  EXPECT_FALSE(Enabled(Level::Debug));
  EXPECT_TRUE(Enabled(Level::Info));
  Debug("hidden");
  Log(Level::Debug, "hidden too");
  Info("shown");

  SetLevel(Level::Debug);
  EXPECT_EQ(GetLevel(), Level::Debug);
  Debug("HX-Request", {String("value", "")});
  SetLevel(Level::Error);
  Info("hidden again");
  Error("Server failed to start", {String("error", "x y")});
  SetLevel(Level::Info);

  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(StampedLine(lines[0], "INFO shown\n"));
  EXPECT_TRUE(StampedLine(lines[1], "DEBUG HX-Request value=\"\"\n"));
  EXPECT_TRUE(StampedLine(lines[2], "ERROR Server failed to start error=\"x y\"\n"));
}

TEST(Logger, RawLineHasTimeButNoLevel) {
  Capture cap;
  Raw("http: Accept error: too many open files; retrying in 5ms");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StampedLine(lines[0], "http: Accept error: too many open files; retrying in 5ms\n"));
}

TEST(Logger, LoggingWhileFormattingKeepsBothLinesWhole) {
  Capture cap;
  const platform::Error e(std::make_shared<LoggingError>());
  Error("error while rendering component", {Err("err", e), String("ctx", "c")});
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampedLine(lines[0], "INFO inner n=1\n"));
  EXPECT_TRUE(StampedLine(lines[1], "ERROR error while rendering component err=\"outer failure\" ctx=c\n"));
}

// Lines far beyond the pipe's capacity still arrive whole, because writers hold the lock for the
// complete line. A small non-blocking pipe makes the kernel take lines in pieces and refuse
// writes while full, so the rest of each line has to be retried.
TEST(Logger, ConcurrentLinesToADescriptorStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<std::size_t>(n));
  });
  SetOutputFd(fds[1]);

  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const std::string big(10000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 50 == 0) Info("big", {Int("t", t), Int("i", i), String("pad", big)});
        else Info("line", {Int("t", t), Int("i", i), String("path", "/a b")});
      }
    });
  }
  for (auto& w : writers) w.join();
  SetOutputFd(2);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // The padding is compared as text: a regular expression over 10000 bytes recurses too deep.
  const std::string pad = " pad=" + big;
  const std::regex shape(std::string(kStamp) + R"( INFO (line|big) t=(\d) i=(\d+)( path="/a b")?)");
  std::map<int, int> next;  // per thread, the next line number expected: each thread's lines keep their order
  std::size_t pos = 0, count = 0;
  while (pos < drained.size()) {
    const std::size_t nl = drained.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "cut-off last line";
    std::string line = drained.substr(pos, nl - pos);
    const bool isBig = line.size() > pad.size() && line.compare(line.size() - pad.size(), pad.size(), pad) == 0;
    if (isBig) line.resize(line.size() - pad.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    ASSERT_EQ(m[1] == "big", isBig) << line;
    ASSERT_EQ(m[4].matched, !isBig) << line;
    const int t = std::stoi(m[2].str());
    const int i = std::stoi(m[3].str());
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(Logger, ConcurrentLinesToTheSinkStayWhole) {
  Capture cap;
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("request", {Int("t", t), Duration("duration", 1500ns)});
    });
  for (auto& w : writers) w.join();

  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(std::string(kStamp) + " INFO request t=[0-7] duration=1.5µs\n");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace platform::log
