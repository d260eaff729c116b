#include "platform/log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/log/lock.h"

namespace platform::log {
namespace {

// The logger's state is plain data, constant-initialised and never destroyed, so lines written
// from static destructors or late-exiting threads still find it intact.
struct Output {
  OutputLock lock;
  int fd = 2;
  std::function<void(std::string_view)>* sink = nullptr;
};
constinit Output output;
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

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking; wait for room rather than drop half a line.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;  // nowhere left to report a failing log write; the line is lost
  }
}

void Emit(std::string_view line) {
  std::lock_guard guard(output.lock);
  if (output.sink) {
    (*output.sink)(line);
    return;
  }
  WriteAll(output.fd, line.data(), line.size());
}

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

void SetOutputFd(int fd) {
  std::lock_guard guard(output.lock);
  output.fd = fd;
}

void SetOutputForTesting(std::function<void(std::string_view line)> sink) {
  auto* next = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
  std::function<void(std::string_view)>* old;
  {
    std::lock_guard guard(output.lock);
    old = output.sink;
    output.sink = next;
  }
  delete old;  // no line can be inside it any more: lines call the sink under the lock
}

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
  Emit(line);
}

void Raw(std::string_view text) {
  LineScope scope;
  std::string& line = scope.line();
  AppendTime(line, std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  Emit(line);
}

}  // namespace platform::log
