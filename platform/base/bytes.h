#pragma once
// Byte-level text helpers shared by the whole server: ASCII classes and case, optional white
// space, hex and percent escapes, integers as text, HTML escaping and lexical path cleaning.
// Everything works on bytes: no locale, no Unicode. Out is any string type (std::string,
// std::pmr::string) that the helper appends to.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
// C0 controls and DEL.
constexpr bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
// Optional white space of HTTP header values: blank and tab. Header values never hold CR or LF
// (the parser turns folded lines into a blank), so nothing else needs trimming there.
constexpr bool IsOWS(char c) { return c == ' ' || c == '\t'; }

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Equal when ASCII letters are compared without regard to case; other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

constexpr std::string_view TrimLeftOWS(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  return s;
}
constexpr std::string_view TrimOWS(std::string_view s) {
  s = TrimLeftOWS(s);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// 0 to 15, or -1 when c is no hex digit.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape "%XX" that starts at s[i], or -1 when none starts there.
constexpr int EscapedByteAt(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i] != '%') return -1;
  const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Whether every "%" of s starts an escape "%XX".
constexpr bool ValidEscapes(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (EscapedByteAt(s, i) < 0) return false;
  return true;
}

// Resolves the escapes of s into out, which holds at least s.size() bytes. Gives the decoded
// length, or npos when an escape is malformed.
constexpr std::size_t UnescapeInto(char* out, std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out[n++] = s[i];
      continue;
    }
    const int b = EscapedByteAt(s, i);
    if (b < 0) return std::string_view::npos;
    out[n++] = static_cast<char>(b);
    i += 2;
  }
  return n;
}

// Appends s with its escapes resolved; false, and out as it was, when an escape is malformed.
template <class Out>
bool AppendUnescaped(Out& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size());
  const std::size_t n = UnescapeInto(out.data() + at, s);
  out.resize(n == std::string_view::npos ? at : at + n);
  return n != std::string_view::npos;
}

// Appends "%" and the byte as two hex digits taken from digits (kHexDigits or kUpperHexDigits).
template <class Out>
void AppendEscapedByte(Out& out, unsigned char c, std::string_view digits) {
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

// The most digits an unsigned 64-bit number takes in decimal and in hex.
inline constexpr std::size_t kMaxDecimalDigits = 20;
inline constexpr std::size_t kMaxHexDigits = 16;

// Writes v in decimal at p, which has room for kMaxDecimalDigits; gives the end. Counting the
// digits first lets them be written in one pass from the last.
constexpr char* PutDecimal(char* p, std::uint64_t v) {
  std::size_t n = 1;
  for (std::uint64_t rest = v / 10; rest != 0; rest /= 10) ++n;
  char* const end = p + n;
  char* d = end;
  do {
    *--d = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes v in lower-case hex without leading zeros ("0" for zero) at p, which has room for
// kMaxHexDigits; gives the end.
inline char* PutHex(char* p, std::uint64_t v) { return std::to_chars(p, p + kMaxHexDigits, v, 16).ptr; }

template <class Out, std::integral T>
void AppendDecimal(Out& out, T v) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Lower-case hex digits without leading zeros ("0" for zero).
template <class Out>
void AppendHex(Out& out, std::uint64_t v) {
  char buf[kMaxHexDigits];
  const char* end = PutHex(buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// The entities of the five bytes that HTML text or an attribute value cannot hold, and for every
// byte the number of its entity in kHTMLEntities, 0 for a byte that stands for itself: a
// byte-wide table keeps a scan to a load and a test per byte.
inline constexpr std::string_view kHTMLEntities[] = {{}, "&amp;", "&#39;", "&lt;", "&gt;", "&#34;"};
inline constexpr auto kHTMLEntityOf = [] {
  struct Table {
    unsigned char of[256] = {};
    constexpr unsigned char operator[](char c) const { return of[static_cast<unsigned char>(c)]; }
  } t;
  t.of[static_cast<unsigned char>('&')] = 1;
  t.of[static_cast<unsigned char>('\'')] = 2;
  t.of[static_cast<unsigned char>('<')] = 3;
  t.of[static_cast<unsigned char>('>')] = 4;
  t.of[static_cast<unsigned char>('"')] = 5;
  return t;
}();

// Calls emit(piece) with the HTML-escaped form of s, in order: runs that need no escaping as
// they stand, in one piece each, and for each of & ' < > " its entity (&amp; &#39; &lt; &gt;
// &#34;). Stops and gives false as soon as emit does. The same escaping serves text between tags
// and attribute values.
template <class Emit>
bool ForEachHTMLEscaped(std::string_view s, Emit&& emit) {
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char e = kHTMLEntityOf[*p];
    if (e == 0) continue;
    if (p != run && !emit(std::string_view(run, static_cast<std::size_t>(p - run)))) return false;
    if (!emit(kHTMLEntities[e])) return false;
    run = p + 1;
  }
  return run == end || emit(std::string_view(run, static_cast<std::size_t>(end - run)));
}

template <class Out>
void AppendHTMLEscaped(Out& out, std::string_view s) {
  ForEachHTMLEscaped(s, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

// Flags of AppendCleanPath.
enum CleanFlags : unsigned {
  // A trailing "/" of the input stays (but "/" alone is never doubled).
  kCleanKeepTrailingSlash = 1u << 0,
  // An input that does not begin with "/" stays relative: a ".." with nothing before it stays,
  // and an empty result is ".". Without it every input is cleaned as a rooted path.
  kCleanAllowRelative = 1u << 1,
};

// Writes p cleaned lexically into out, which holds at least p.size() + 2 bytes, and gives the
// length: runs of "/" become one, "." segments go, and ".." takes the segment before it along
// (never climbing above the root). A rooted result begins with "/" and is "/" when nothing
// remains. Only exact "." and ".." segments count: "%2e" is a name.
constexpr std::size_t CleanPathInto(char* out, std::string_view p, unsigned flags = 0) {
  const bool rooted = !(flags & kCleanAllowRelative) || p.starts_with('/');
  std::size_t w = 0;
  if (rooted) out[w++] = '/';
  const std::size_t base = w;
  std::size_t floor = base;  // where a ".." can no longer take a segment back
  const std::size_t n = p.size();
  std::size_t r = 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (w > floor) {
        --w;
        while (w > floor && out[w] != '/') --w;
      } else if (!rooted) {
        if (w != base) out[w++] = '/';
        out[w++] = '.';
        out[w++] = '.';
        floor = w;
      }
    } else {
      if (w != base) out[w++] = '/';
      while (r < n && p[r] != '/') out[w++] = p[r++];
    }
  }
  if (w == 0) {
    out[w++] = '.';
  } else if ((flags & kCleanKeepTrailingSlash) && p.ends_with('/') && w != base) {
    out[w++] = '/';
  }
  return w;
}

// Appends p cleaned as CleanPathInto says.
template <class Out>
void AppendCleanPath(Out& out, std::string_view p, unsigned flags = 0) {
  const std::size_t start = out.size();
  out.resize(start + p.size() + 2);
  out.resize(start + CleanPathInto(out.data() + start, p, flags));
}

// Whether p is already what AppendCleanPath(out, p, kCleanKeepTrailingSlash) gives; builds nothing.
constexpr bool IsCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  for (std::size_t start = 1;;) {
    const std::size_t end = p.find('/', start);
    const std::string_view seg = p.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
}

}  // namespace platform
