#include "platform/log/log.h"

#include <atomic>

namespace platform::log {
namespace {

constinit std::atomic<int> minLevel{static_cast<int>(Level::Info)};

// A line's buffer stays with its thread; one that grew for an outsized line is given back so a
// single huge message does not pin memory for the life of the thread.
constexpr std::size_t kLineReserve = 512;
constexpr std::size_t kLineKeep = 64 * 1024;

struct LineBuffer {
  std::string text;
  bool busy = false;
};
thread_local LineBuffer lineBuffer;

// Formatting a line can call out (an error's Message()); if that code logs, the nested line
// gets a buffer of its own instead of clobbering the outer one.
class LineScope {
 public:
  LineScope() {
    if (lineBuffer.busy) {
      line_ = &own_;
    } else {
      lineBuffer.busy = true;
      line_ = &lineBuffer.text;
      if (line_->capacity() < kLineReserve) line_->reserve(kLineReserve);
      line_->clear();
    }
  }
  ~LineScope() {
    if (line_ != &lineBuffer.text) return;
    lineBuffer.busy = false;
    if (line_->capacity() > kLineKeep) {
      std::string().swap(*line_);
    }
  }
  LineScope(const LineScope&) = delete;
  LineScope& operator=(const LineScope&) = delete;
  std::string& line() { return *line_; }

 private:
  std::string* line_;
  std::string own_;
};

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Error: break;
  }
  return "ERROR";
}

void AppendValue(std::string& out, const Attr& a) {
  switch (a.type) {
    case Attr::Type::Text: AppendText(out, a.text); break;
    case Attr::Type::Duration: AppendDuration(out, a.duration); break;
    case Attr::Type::Error:
      AppendText(out, a.error != nullptr && *a.error ? a.error->Message() : std::string_view("no error"));
      break;
    case Attr::Type::TextList: AppendTextList(out, a.textList); break;
    case Attr::Type::StringList: AppendTextList(out, a.stringList); break;
  }
}

}  // namespace

void SetLevel(Level level) { minLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
bool Enabled(Level level) { return static_cast<int>(level) >= minLevel.load(std::memory_order_relaxed); }

void AppendRecord(std::string& out, Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  out += LevelWord(level);
  out += ' ';
  out += message;
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendValue(out, a);
  }
  out += '\n';
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  LineScope scope;
  std::string& line = scope.line();
  AppendTime(line, std::chrono::system_clock::now());
  line += ' ';
  AppendRecord(line, level, message, attrs);
  WriteLines(Stream::Stderr, line);
}

void Raw(std::string_view text) {
  LineScope scope;
  std::string& line = scope.line();
  AppendTime(line, std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  WriteLines(Stream::Stderr, line);
}

}  // namespace platform::log
