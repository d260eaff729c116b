#pragma once
// The process-wide structured logger, writing to standard error (output.h). One line per call,
// written whole:
//   2026/12/21 14:03:07 INFO request method=GET path=/asdf duration=412.305µs
// Texts are quoted only when they must be (quote.h); durations carry their unit (time_text.h).
//
//   Level, SetLevel, Enabled       the levels, and the one below which nothing is written
//   Attr, String, Duration, Err, Strings   one key=value pair, referring to its value
//   Log, Debug, Info, Error        a line put together at the call
//   Line, Log(Line)                a line whose level, message and keys are joined at compile time
//   Raw                            a line of the HTTP server's own, without a level
//   AppendRecord                   a line without its time, for a writer that puts the time itself

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/output.h"
#include "platform/log/quote.h"
#include "platform/log/time_text.h"

namespace platform::log {

enum class Level : int { Debug = -4, Info = 0, Error = 8 };

// One key=value pair. Values are referenced, not copied: an Attr lives only for the call.
class Attr {
 public:
  enum class Type { Text, Duration, Error, TextList, StringList };

  // Each member has its initialiser, so that the makers below name only what they set.
  std::string_view key{};
  Type type = Type::Text;
  std::string_view text{};
  std::chrono::nanoseconds duration{0};
  const platform::Error* error = nullptr;
  std::span<const std::string_view> textList{};
  std::span<const std::string> stringList{};
};

inline Attr String(std::string_view key, std::string_view v) {
  return {.key = key, .type = Attr::Type::Text, .text = v};
}
inline Attr Duration(std::string_view key, std::chrono::nanoseconds v) {
  return {.key = key, .type = Attr::Type::Duration, .duration = v};
}
inline Attr Err(std::string_view key, const platform::Error& e) {
  return {.key = key, .type = Attr::Type::Error, .error = &e};
}
inline Attr Strings(std::string_view key, std::span<const std::string_view> v) {
  return {.key = key, .type = Attr::Type::TextList, .textList = v};
}
inline Attr Strings(std::string_view key, std::span<const std::string> v) {
  return {.key = key, .type = Attr::Type::StringList, .stringList = v};
}
// The same without a key, for a Line that holds the keys.
inline Attr String(std::string_view v) { return String({}, v); }
inline Attr Duration(std::chrono::nanoseconds v) { return Duration({}, v); }
inline Attr Strings(std::span<const std::string_view> v) { return Strings({}, v); }

// A line whose level, message and keys are known where it is written, joined once into the
// fixed texts that stand between its values: "INFO request method=", " path=", " duration=".
// Writing one copies those and the values after the second's date and time, which each thread
// keeps ready; a value that must be quoted or escaped is written as Log would write it.
class Line {
 public:
  static constexpr std::size_t kMaxKeys = 4;
  static constexpr std::size_t kMaxFixed = 160;

  consteval Line(Level level, std::string_view message, std::initializer_list<std::string_view> keys)
      : level_(level), message_(message), count_(keys.size()) {
    if (keys.size() > kMaxKeys) throw "too many keys for a Line";
    std::size_t n = 0;
    auto put = [&](std::string_view t) {
      if (n + t.size() > kMaxFixed) throw "fixed texts too long for a Line";
      for (char c : t) fixed_[n++] = c;
    };
    put(level == Level::Debug ? "DEBUG" : level == Level::Info ? "INFO" : "ERROR");
    put(" ");
    put(message);
    end_[0] = n;
    std::size_t k = 0;
    for (std::string_view key : keys) {
      keys_[k] = key;
      put(" ");
      put(key);
      put("=");
      end_[k++] = n;
    }
  }

  Level level() const { return level_; }
  std::string_view message() const { return message_; }
  std::size_t keys() const { return count_; }
  std::string_view key(std::size_t i) const { return keys_[i]; }
  // The fixed text before value i (i < keys()), or the whole of it for a line without keys.
  std::string_view before(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : end_[i - 1];
    return {fixed_ + from, end_[i] - from};
  }

 private:
  Level level_;
  std::string_view message_;
  std::size_t count_;
  std::string_view keys_[kMaxKeys] = {};
  std::size_t end_[kMaxKeys] = {};
  char fixed_[kMaxFixed] = {};
};

// The minimum level; Info until start-up lowers it. Stored atomically.
void SetLevel(Level level);
bool Enabled(Level level);

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
// The line's values in the order of its keys (their own keys are not read); the same bytes as
// Log(line.level(), line.message(), attributes with line's keys).
void Log(const Line& line, std::initializer_list<Attr> values);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  if (Enabled(Level::Debug)) Log(Level::Debug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  if (Enabled(Level::Info)) Log(Level::Info, m, a);
}
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
  if (Enabled(Level::Error)) Log(Level::Error, m, a);
}

// A line of the HTTP server's own: date and time, a blank, text, a line feed. No level.
void Raw(std::string_view text);

// Appends the whole line without the time: level word, message and attributes, and a line feed.
void AppendRecord(std::string& out, Level level, std::string_view message, std::initializer_list<Attr> attrs);

}  // namespace platform::log
