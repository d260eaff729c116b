#include "platform/log/log.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace platform::log {
namespace {

// ---- the lock ---------------------------------------------------------------------------------
//
// Every line of every thread passes this lock, and it is held for one write(2). Sleeping in the
// kernel on every contended acquire (what a plain std::mutex does) costs more than the write
// itself, so waiters spin briefly first and only then sleep on a futex. They keep spinning even
// when others already sleep: a new line is usually ready before a woken sleeper would be, and
// measured with many threads writing to a file or /dev/null this beat both std::mutex (by about
// half) and glibc's adaptive mutex. States: 0 free, 1 held, 2 held with sleepers (the holder
// must wake one on release).
class OutputLock {
 public:
  constexpr OutputLock() = default;

  void lock() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int i = 0; i < kSpins; ++i) {
      c = state_.load(std::memory_order_relaxed);
      if (c == 0 && state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      Pause();
    }
    // From here on the lock is taken as "held with sleepers": we cannot know whether others wait.
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      Futex(FUTEX_WAIT_PRIVATE, 2);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }

  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) Futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  static constexpr int kSpins = 100;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void Futex(int op, int val) {
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, val, nullptr, nullptr, 0);
  }

  std::atomic<int> state_{0};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int));

struct LockGuard {
  explicit LockGuard(OutputLock& l) : lock(l) { lock.lock(); }
  ~LockGuard() { lock.unlock(); }
  OutputLock& lock;
};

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
  LockGuard guard(output.lock);
  if (output.sink) {
    (*output.sink)(line);
    return;
  }
  WriteAll(output.fd, line.data(), line.size());
}

// ---- text ----------------------------------------------------------------------------------------

// Printable ASCII that may stand outside quotes: everything from '!' to '~' but '=' and '"'.
constexpr auto kBareAscii = [] {
  struct Table {
    bool v[128] = {};
  } t;
  for (int c = 0x21; c < 0x7f; ++c) t.v[c] = true;
  t.v[static_cast<int>('=')] = false;
  t.v[static_cast<int>('"')] = false;
  return t;
}();

// Decodes one UTF-8 sequence starting at s[i] (whose first byte is >= 0x80). Returns its length,
// or 0 for an invalid byte: a stray continuation byte, an overlong form, an encoded surrogate, a
// value above U+10FFFF or a sequence cut short. An invalid byte is always consumed alone.
int DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned b0 = p[0];
  int len;
  unsigned lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;       // overlong below U+0800
    else if (b0 == 0xed) hi = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;       // overlong below U+10000
    else if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n < static_cast<std::size_t>(len)) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  cp = (cp << 6) | (p[1] & 0x3f);
  for (int k = 2; k < len; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3f);
  }
  return len;
}

// Letters, marks, numbers, punctuation and symbols; of the separators only U+0020 (handled with
// ASCII), so U+00A0, U+2028 and the like are not. Format, control, private-use, surrogate and
// unassigned code points are not printable either.
bool IsPrintable(char32_t cp) {
  constexpr std::uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

// Whether any character of s forces quotes. Emptiness is the caller's concern, because a list's
// elements may be empty without the list being so.
bool HasUnsafe(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!kBareAscii.v[b]) return true;
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeUtf8(s, i, cp);
    if (len == 0) return true;
    if (cp == 0xfffd || u_isUWhiteSpace(static_cast<UChar32>(cp)) || !IsPrintable(cp)) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  char buf[10];
  buf[0] = '\\';
  buf[1] = kind;
  for (int k = digits - 1; k >= 0; --k) {
    buf[2 + k] = kHex[v & 0xf];
    v >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(2 + digits));
}

// Writes s with escapes but without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending stretch of bytes that go out unchanged
  auto flush = [&](std::size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendHexEscape(out, 'x', b, 2); break;
      }
      run = ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      flush(i);
      AppendHexEscape(out, 'x', b, 2);
      run = ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    flush(i);
    if (cp < 0x10000) AppendHexEscape(out, 'u', cp, 4);
    else AppendHexEscape(out, 'U', cp, 8);
    i += static_cast<std::size_t>(len);
    run = i;
  }
  flush(s.size());
}

// A list prints as "[a b c]" under the text rule. Brackets and the blank are ASCII and end any
// UTF-8 sequence, so validity and escapes can be judged element by element without first
// building the joined text; and a blank between two elements always forces quotes.
template <class T>
void AppendList(std::string& out, std::span<const T> items) {
  bool quote = items.size() >= 2;
  for (std::size_t k = 0; !quote && k < items.size(); ++k) quote = HasUnsafe(std::string_view(items[k]));
  if (!quote) {
    out += '[';
    if (!items.empty()) out += std::string_view(items[0]);
    out += ']';
    return;
  }
  out += "\"[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ' ';
    AppendEscaped(out, std::string_view(items[k]));
  }
  out += "]\"";
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const Attr& a) {
  switch (a.type) {
    case Attr::Type::Text: AppendText(out, a.text); break;
    case Attr::Type::Int: AppendInt(out, a.number); break;
    case Attr::Type::Duration: AppendDuration(out, a.duration); break;
    case Attr::Type::Error:
      if (a.error == nullptr || !*a.error) out += "<nil>";
      else AppendText(out, a.error->Message());
      break;
    case Attr::Type::TextList: AppendList(out, a.textList); break;
    case Attr::Type::StringList: AppendList(out, a.stringList); break;
  }
}

// ---- levels --------------------------------------------------------------------------------------

// Levels between the named ones print as the nearest lower name and the offset: INFO+2, DEBUG-1.
void AppendLevel(std::string& out, Level level) {
  const int l = static_cast<int>(level);
  std::string_view base;
  int offset;
  if (l < 0) {
    base = "DEBUG";
    offset = l - static_cast<int>(Level::Debug);
  } else if (l < 4) {
    base = "INFO";
    offset = l;
  } else if (l < 8) {
    base = "WARN";
    offset = l - 4;
  } else {
    base = "ERROR";
    offset = l - static_cast<int>(Level::Error);
  }
  out += base;
  if (offset == 0) return;
  if (offset > 0) out += '+';
  AppendInt(out, offset);
}

// ---- time ----------------------------------------------------------------------------------------

struct TimeCache {
  std::int64_t second = INT64_MIN;
  char text[32];
  std::size_t size = 0;
};
thread_local TimeCache timeCache;

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void SetLevel(Level level) { minLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(minLevel.load(std::memory_order_relaxed)); }
bool Enabled(Level level) { return static_cast<int>(level) >= minLevel.load(std::memory_order_relaxed); }

void SetOutputFd(int fd) {
  LockGuard guard(output.lock);
  output.fd = fd;
}

void SetOutputForTesting(std::function<void(std::string_view line)> sink) {
  auto* next = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
  std::function<void(std::string_view)>* old;
  {
    LockGuard guard(output.lock);
    old = output.sink;
    output.sink = next;
  }
  delete old;  // no line can be inside it any more: lines call the sink under the lock
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  TimeCache& c = timeCache;
  if (c.second != secs) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) {
      out += "0000/00/00 00:00:00";
      return;
    }
    char* p = c.text;
    int year = tm.tm_year + 1900;
    if (year >= 0 && year <= 9999) {
      p[0] = static_cast<char>('0' + year / 1000);
      p[1] = static_cast<char>('0' + year / 100 % 10);
      Put2(p + 2, year % 100);
      p += 4;
    } else {
      p = std::to_chars(p, c.text + 12, year).ptr;
    }
    *p++ = '/';
    Put2(p, tm.tm_mon + 1);
    p[2] = '/';
    Put2(p + 3, tm.tm_mday);
    p[5] = ' ';
    Put2(p + 6, tm.tm_hour);
    p[8] = ':';
    Put2(p + 9, tm.tm_min);
    p[11] = ':';
    Put2(p + 12, tm.tm_sec);
    c.size = static_cast<std::size_t>(p + 14 - c.text);
    c.second = secs;
  }
  out.append(c.text, c.size);
}

void AppendText(std::string& out, std::string_view v) {
  if (!v.empty() && !HasUnsafe(v)) {
    out += v;
    return;
  }
  out += '"';
  AppendEscaped(out, v);
  out += '"';
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  // The magnitude as unsigned, so the most negative duration has one too.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (u == 0) {
    out += "0s";
    return;
  }
  char buf[40];
  char* const end = buf + sizeof buf;
  char* w = end;

  // Writes the low prec digits of u as a fraction, trailing zeros (and a bare point) dropped,
  // and leaves the integer part in u.
  auto frac = [&](int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) *--w = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) *--w = '.';
  };
  auto integer = [&](std::uint64_t x) {
    do {
      *--w = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x != 0);
  };
  auto unit = [&](std::string_view s) {
    w -= s.size();
    std::memcpy(w, s.data(), s.size());
  };

  if (u < 1'000'000'000) {
    if (u < 1'000) {
      unit("ns");
    } else if (u < 1'000'000) {
      unit("\xc2\xb5s");  // µs, with the micro sign
      frac(3);
    } else {
      unit("ms");
      frac(6);
    }
    integer(u);
  } else {
    unit("s");
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      unit("m");
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        unit("h");
        integer(u);
      }
    }
  }
  if (v < 0) *--w = '-';
  out.append(w, static_cast<std::size_t>(end - w));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Error: return "ERROR";
  }
  if (static_cast<int>(level) == 4) return "WARN";
  // Unnamed levels are rare; their text lives per thread until the next such call.
  thread_local std::string name;
  name.clear();
  AppendLevel(name, level);
  return name;
}

void AppendRecord(std::string& out, Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  AppendLevel(out, level);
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
