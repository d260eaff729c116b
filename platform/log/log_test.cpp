#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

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

// An error whose message is produced afresh by each call.
class LoggingError : public ErrorBase {
 public:
  std::string Message() const override {
    Info("inner", {String("n", "1")});
    return "outer failure";
  }
};

TEST(AppendRecord, WholeLines) {
  const platform::Error none;
  const platform::Error plain = platform::Error::New("boom");
  const platform::Error spaced = platform::Error::New("listen tcp :8080: address already in use");
  const platform::Error blank = platform::Error::New("");
  const std::vector<std::string_view> views = {"de", "asdf"};
  const std::vector<std::string> strings = {"x"};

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
      {"errors", Record(Level::Error, "e", {Err("a", none), Err("b", plain), Err("c", spaced), Err("d", blank)}),
       "ERROR e a=\"no error\" b=boom c=\"listen tcp :8080: address already in use\" d=\"\"\n"},
      {"lists", Record(Level::Info, "path for lang", {Strings("path", views), Strings("s", strings)}),
       "INFO path for lang path=\"[de asdf]\" s=[x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Logger, LevelGatesLines) {
  Capture cap;
  EXPECT_FALSE(Enabled(Level::Debug));
  EXPECT_TRUE(Enabled(Level::Info));
  Debug("hidden");
  Log(Level::Debug, "hidden too");
  Info("shown");

  SetLevel(Level::Debug);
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
        const std::string ts = std::to_string(t), is = std::to_string(i);
        if (i % 50 == 0) Info("big", {String("t", ts), String("i", is), String("pad", big)});
        else Info("line", {String("t", ts), String("i", is), String("path", "/a b")});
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
      for (int i = 0; i < kLines; ++i) Info("request", {String("t", std::to_string(t)), Duration("duration", 1500ns)});
    });
  for (auto& w : writers) w.join();

  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(std::string(kStamp) + " INFO request t=[0-7] duration=1.5µs\n");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace platform::log
