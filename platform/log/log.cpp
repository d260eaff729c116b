// The structured logger (see log.h).
//
//   LineBuffer, LineScope   a line's buffer per thread, and one of its own for a nested line
//   LevelWord, AppendValue  the level's word and one value, quoted where it must be
//   AppendRecord, Log       a line of level, message and key=value pairs, put together at the call
//   PutPrepared, Log(Line)  a Line's fixed texts and its values in one buffer when none needs
//                           quotes, else the general way with the Line's keys
//   Raw                     a line of the HTTP server's own, without a level

#include "platform/log/log.h"

#include <atomic>
#include <cstring>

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
  line += TimeTextNow();
  line += ' ';
  AppendRecord(line, level, message, attrs);
  WriteLines(Stream::Stderr, line);
}

namespace {

// A prepared line is put together here when its values need no quotes or escapes and it fits;
// nothing it calls can log, so one buffer per thread is enough.
constexpr std::size_t kPreparedMax = kLineReserve;
thread_local char preparedLine[kPreparedMax];
// The date and time (at most 32 bytes), a blank, the fixed texts and a line feed always fit.
static_assert(kPreparedMax >= 32 + 1 + Line::kMaxFixed + 1);

// Writes the line into preparedLine and gives its length, or 0 when a value has to go the
// general way (quoted, escaped, an error's message, a list of strings) or the line may not fit.
std::size_t PutPrepared(const Line& line, std::string_view time, std::initializer_list<Attr> values) {
  if (values.size() != line.keys()) return 0;
  char* w = preparedLine;
  char* const limit = preparedLine + kPreparedMax;
  auto put = [&w](std::string_view t) {
    std::memcpy(w, t.data(), t.size());
    w += t.size();
  };
  // The time and the fixed texts alone always fit: both are bounded well below the buffer.
  put(time);
  *w++ = ' ';
  if (line.keys() == 0) put(line.before(0));
  std::size_t i = 0;
  for (const Attr& a : values) {
    const std::string_view fixed = line.before(i++);
    // Room for the fixed text, the value at its longest and the line feed.
    std::size_t need = fixed.size() + 1;
    switch (a.type) {
      case Attr::Type::Text: need += a.text.size() + 2; break;
      case Attr::Type::Duration: need += kDurationMax; break;
      case Attr::Type::TextList:
        need += 4 + a.textList.size();
        for (std::string_view t : a.textList) need += t.size();
        break;
      default: return 0;
    }
    if (static_cast<std::size_t>(limit - w) < need) return 0;
    put(fixed);
    switch (a.type) {
      case Attr::Type::Text:
        if (a.text.empty()) {
          put("\"\"");
        } else {
          w = PutBareText(w, a.text);
        }
        break;
      case Attr::Type::Duration: w += FormatDuration(w, a.duration); break;
      default: w = PutPlainTextList(w, a.textList); break;
    }
    if (w == nullptr) return 0;
  }
  *w++ = '\n';
  return static_cast<std::size_t>(w - preparedLine);
}

}  // namespace

void Log(const Line& line, std::initializer_list<Attr> values) {
  if (!Enabled(line.level())) return;
  const std::string_view time = TimeTextNow();
  if (std::size_t n = PutPrepared(line, time, values)) {
    WriteLines(Stream::Stderr, {preparedLine, n});
    return;
  }
  // The general way, with the line's keys.
  LineScope scope;
  std::string& out = scope.line();
  out += time;
  out += ' ';
  out += line.before(0);
  std::size_t i = 0;
  for (const Attr& a : values) {
    if (i >= line.keys()) break;
    if (i > 0) out += line.before(i);
    AppendValue(out, a);
    ++i;
  }
  out += '\n';
  WriteLines(Stream::Stderr, out);
}

void Raw(std::string_view text) {
  LineScope scope;
  std::string& line = scope.line();
  line += TimeTextNow();
  line += ' ';
  line += text;
  line += '\n';
  WriteLines(Stream::Stderr, line);
}

}  // namespace platform::log
