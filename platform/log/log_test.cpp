/*
 * Checks the logger at two depths: AppendRecord's text is compared directly, without a time, while
 * the Logger tests write under a LogCapture and then read the lines back from it. Captured lines
 * keep their date and time, so they are matched through StampedLine or compared after the stamp.
 * The level is shared by the whole process: tests that change it set Info again before they end,
 * and LevelGatesLines relies on finding it so.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using platform::logtest::LogCapture;

std::string Record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string out;
  AppendRecord(out, level, message, attrs);
  return out;
}

// Matches exactly 19 characters, the length that the comparison of prepared and general lines cuts
// off.
const char* const kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

// The date and time, then exactly rest (a regular expression).
::testing::AssertionResult StampedLine(const std::string& line, const std::string& rest) {
  // regex_match must cover the whole text, and a dot does not match a line feed, so the pattern
  // ".*\n" accepts one line but not two run together.
  if (std::regex_match(line, std::regex(kStamp + (" " + rest)))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "line: " << line;
}

// An error whose message is produced afresh by each call.
class LoggingError : public ErrorBase {
 public:
  std::string Message() const override {
    // Enters the logger again on the same thread, while the line that asked for this message is
    // still unfinished.
    Info("inner", {String("n", "1")});
    return "outer failure";
  }
};

TEST(AppendRecord, WholeLines) {
  // Err keeps the address of its error and Strings a span over its list, so these values are named
  // locals that outlive the calls below.
  const platform::Error none;
  const platform::Error plain = platform::Error::New("boom");
  const platform::Error spaced = platform::Error::New("cannot listen on :8080: Address already in use");
  const platform::Error blank = platform::Error::New("");
  const std::vector<std::string_view> views = {"de", "asdf"};
  const std::vector<std::string> strings = {"x"};

  // Only values are quoted, never the message or a key: key "a b" with an empty value gives a
  // b="". A list is quoted as a whole, so two elements give "[de asdf]" but one gives [x].
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"request line",
       Record(Level::Info, "request",
              {String("method", "GET"), String("path", "/asdf"), Duration("duration", 412305ns)}),
       "INFO request method=GET path=/asdf duration=412.305µs\n"},
      {"no attributes", Record(Level::Error, "could not extract request path from context", {}),
       "ERROR could not extract request path from context\n"},
      {"message and keys unchanged", Record(Level::Debug, "HX-Request x=\"y\"", {String("a b", "")}),
       "DEBUG HX-Request x=\"y\" a b=\"\"\n"},
      {"quoted path", Record(Level::Info, "request", {String("path", "/a b")}), "INFO request path=\"/a b\"\n"},
      {"errors", Record(Level::Error, "e", {Err("a", none), Err("b", plain), Err("c", spaced), Err("d", blank)}),
       "ERROR e a=\"no error\" b=boom c=\"cannot listen on :8080: Address already in use\" d=\"\"\n"},
      {"lists", Record(Level::Info, "path for lang", {Strings("path", views), Strings("s", strings)}),
       "INFO path for lang path=\"[de asdf]\" s=[x]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A prepared line must give exactly the bytes of the general form, whichever way each value goes.
TEST(Logger, PreparedLinesWriteWhatTheGeneralFormWrites) {
  // The fixed texts are "INFO request method=", " path=" and " duration=", ending at 20, 26 and 36
  // of the kMaxFixed characters.
  static constexpr Line kRequest(Level::Info, "request", {"method", "path", "duration"});
  static constexpr Line kList(Level::Info, "path for lang", {"path"});
  static constexpr Line kDebug(Level::Debug, "HX-Request", {"value"});
  // Without keys, before(0) is the whole text, as the constructor stores the message's end in
  // end_[0] first.
  static constexpr Line kBare(Level::Error, "could not extract request path from context", {});
  const std::string huge(600, 'x');
  const std::vector<std::string_view> two = {"de", "asdf"}, one = {"asdf"}, none = {}, emptyOne = {""};
  const std::vector<std::string_view> quoted = {"de", "a\"b"}, utf8 = {"de", "straße"}, blank1 = {"a b"};

  LogCapture cap(std::nullopt, LogCapture::Stamp::kKeep);
  // Without this the Debug pair below would not be written and the line count would fall short.
  SetLevel(Level::Debug);
  const struct {
    const char* name;
    std::function<void()> prepared, general;
  } cases[] = {
      {"request",
       [&] {
         Log(kRequest, {String("GET"), String("/asdf"), Duration(412305ns)});
       },
       [&] {
         Info("request", {String("method", "GET"), String("path", "/asdf"), Duration("duration", 412305ns)});
       }},
      {"quoted, escaped, UTF-8 and zero",
       [&] {
         // The literal is split after \x9f because a hex escape takes every hex digit that
         // follows, and the "e" would become part of it.
         Log(kRequest, {String("G T"),
                        String("/stra\xc3\x9f"
                               "e\x01\xff"),
                        Duration(0ns)});
       },
       [&] {
         Info("request", {String("method", "G T"),
                          String("path",
                                 "/stra\xc3\x9f"
                                 "e\x01\xff"),
                          Duration("duration", 0ns)});
       }},
      {"UTF-8 bare and negative",
       [&] {
         Log(kRequest, {String("GET"), String("/straße"), Duration(-90s)});
       },
       [&] {
         Info("request", {String("method", "GET"), String("path", "/straße"), Duration("duration", -90s)});
       }},
      {"too long for the prepared buffer",
       [&] {
         Log(kRequest, {String("GET"), String(huge), Duration(1h)});
       },
       [&] {
         Info("request", {String("method", "GET"), String("path", huge), Duration("duration", 1h)});
       }},
      {"empty value", [&] { Log(kDebug, {String("")}); }, [&] { Debug("HX-Request", {String("value", "")}); }},
      {"no keys", [&] { Log(kBare, {}); }, [&] { Error("could not extract request path from context"); }},
  };
  for (const auto& c : cases) {
    c.prepared();
    c.general();
  }
  for (const auto* list : {&two, &one, &none, &emptyOne, &quoted, &utf8, &blank1}) {
    Log(kList, {Strings(std::span<const std::string_view>(*list))});
    Info("path for lang", {Strings("path", std::span<const std::string_view>(*list))});
  }
  // At Info the prepared Debug line must vanish; if written, it would be one line too many in the
  // count.
  SetLevel(Level::Info);
  Log(kDebug, {String("hidden")});

  const auto lines = cap.Lines();
  // Six cases and seven lists give 26 lines. The 7 has to follow the lists in the loop above.
  ASSERT_EQ(lines.size(), 2 * (std::size(cases) + 7));
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    // The date and time may differ by a second between the two.
    ASSERT_GT(lines[i].size(), 19u);
    EXPECT_EQ(lines[i].substr(19), lines[i + 1].substr(19)) << (i / 2 < std::size(cases) ? cases[i / 2].name : "list");
    EXPECT_TRUE(StampedLine(lines[i], ".*\n"));
  }
}

TEST(Logger, LevelGatesLines) {
  LogCapture cap(std::nullopt, LogCapture::Stamp::kKeep);
  EXPECT_FALSE(Enabled(Level::Debug));
  EXPECT_TRUE(Enabled(Level::Info));
  Debug("hidden");
  // Debug asks Enabled before it calls Log; this direct call shows that Log applies the level too.
  Log(Level::Debug, "hidden too");
  Info("shown");

  SetLevel(Level::Debug);
  Debug("HX-Request", {String("value", "")});
  // Info is 0 and Error 8, so the next Info line is dropped and the Error line passes.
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
  LogCapture cap(std::nullopt, LogCapture::Stamp::kKeep);
  // The text has no line feed of its own; Raw adds the one expected below.
  Raw("accept on [::]:8080 failed: Too many open files; trying again in 5ms");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StampedLine(lines[0], R"(accept on \[::\]:8080 failed: Too many open files; trying again in 5ms)"
                                    "\n"));
}

TEST(Logger, LoggingWhileFormattingKeepsBothLinesWhole) {
  LogCapture cap(std::nullopt, LogCapture::Stamp::kKeep);
  const platform::Error e(std::make_shared<LoggingError>());
  // The error's message is fetched during this call, so the inner line is complete and written
  // before the outer one. Text shared between the two calls would show up as a mixed line.
  Error("error while rendering component", {Err("err", e), String("ctx", "c")});
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampedLine(lines[0], "INFO inner n=1\n"));
  EXPECT_TRUE(StampedLine(lines[1], "ERROR error while rendering component err=\"outer failure\" ctx=c\n"));
}

TEST(Logger, ConcurrentLinesToTheSinkStayWhole) {
  LogCapture cap(std::nullopt, LogCapture::Stamp::kKeep);
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      // The Attr refers to the temporary from to_string, which lives until Info has returned.
      for (int i = 0; i < kLines; ++i) Info("request", {String("t", std::to_string(t)), Duration("duration", 1500ns)});
    });
  // All writers must have finished before the lines are counted.
  for (auto& w : writers) w.join();

  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Threads may interleave in any order, so only the count and each line's shape are checked. The
  // range [0-7] goes with kThreads, and 1500ns is written as 1.5µs. The expression is built once
  // here, where StampedLine would build it anew for each of the 8000 lines.
  const std::regex shape(std::string(kStamp) + " INFO request t=[0-7] duration=1.5µs\n");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace platform::log
