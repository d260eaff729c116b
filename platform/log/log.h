#pragma once
// The process-wide structured logger, writing to standard error (output.h). One line per call,
// written whole:
//   2026/12/21 14:03:07 INFO request method=GET path=/asdf duration=412.305µs
// Texts are quoted only when they must be (quote.h); durations carry their unit (time_text.h).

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

  std::string_view key;
  Type type = Type::Text;
  std::string_view text;
  std::chrono::nanoseconds duration{0};
  const platform::Error* error = nullptr;
  std::span<const std::string_view> textList;
  std::span<const std::string> stringList;
};

inline Attr String(std::string_view key, std::string_view v) { Attr a; a.key = key; a.type = Attr::Type::Text; a.text = v; return a; }
inline Attr Duration(std::string_view key, std::chrono::nanoseconds v) { Attr a; a.key = key; a.type = Attr::Type::Duration; a.duration = v; return a; }
inline Attr Err(std::string_view key, const platform::Error& e) { Attr a; a.key = key; a.type = Attr::Type::Error; a.error = &e; return a; }
inline Attr Strings(std::string_view key, std::span<const std::string_view> v) { Attr a; a.key = key; a.type = Attr::Type::TextList; a.textList = v; return a; }
inline Attr Strings(std::string_view key, std::span<const std::string> v) { Attr a; a.key = key; a.type = Attr::Type::StringList; a.stringList = v; return a; }

// The minimum level; Info until start-up lowers it. Stored atomically.
void SetLevel(Level level);
bool Enabled(Level level);

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { if (Enabled(Level::Debug)) Log(Level::Debug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { if (Enabled(Level::Info)) Log(Level::Info, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { if (Enabled(Level::Error)) Log(Level::Error, m, a); }

// A line of the HTTP server's own: date and time, a blank, text, a line feed. No level.
void Raw(std::string_view text);

// Appends the whole line without the time: level word, message and attributes, and a line feed.
void AppendRecord(std::string& out, Level level, std::string_view message, std::initializer_list<Attr> attrs);

}  // namespace platform::log
