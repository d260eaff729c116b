// Log values that are text, bare or quoted with escapes (see quote.h).
//
//   AsciiFrom, kBareAscii, kPlainQuotedAscii   which ASCII stands as it is, outside quotes and in them
//   DecodeUtf8, IsPrintable, HasUnsafe         whether a text must be quoted
//   AppendHexEscape, AppendEscaped             a quoted text's escapes
//   AppendText, AppendTextList                 the general way
//   PutBareText, PutPlainTextList              the prepared line's way: no quotes, or nothing

#include "platform/log/quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

#include "platform/base/bytes.h"

namespace platform::log {
namespace {

// For every byte whether it is ASCII from first to '~' and neither of the two bytes left out.
struct AsciiSet {
  bool v[256] = {};
};
constexpr AsciiSet AsciiFrom(char first, char leftOut1, char leftOut2) {
  AsciiSet t;
  for (int c = first; c < 0x7f; ++c) t.v[c] = true;
  t.v[static_cast<unsigned char>(leftOut1)] = false;
  t.v[static_cast<unsigned char>(leftOut2)] = false;
  return t;
}

// Printable ASCII that may stand outside quotes.
constexpr AsciiSet kBareAscii = AsciiFrom('!', '=', '"');
// Printable ASCII that stands inside quotes as it is.
constexpr AsciiSet kPlainQuotedAscii = AsciiFrom(' ', '"', '\\');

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

void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  char buf[10];
  buf[0] = '\\';
  buf[1] = kind;
  for (int k = digits - 1; k >= 0; --k) {
    buf[2 + k] = kHexDigits[v & 0xf];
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
      if (kPlainQuotedAscii.v[b]) {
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

// Brackets and the blank are ASCII and end any UTF-8 sequence, so validity and escapes can be
// judged element by element without first building the joined text.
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

}  // namespace

void AppendText(std::string& out, std::string_view v) {
  if (!v.empty() && !HasUnsafe(v)) {
    out += v;
    return;
  }
  out += '"';
  AppendEscaped(out, v);
  out += '"';
}

void AppendTextList(std::string& out, std::span<const std::string_view> items) { AppendList(out, items); }

char* PutBareText(char* out, std::string_view v) {
  if (v.empty()) return nullptr;
  // Copied while checked: log values are short and nearly always printable ASCII.
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b >= 0x80) {
      if (HasUnsafe(v.substr(i))) return nullptr;
      std::memcpy(out + i, v.data() + i, v.size() - i);
      return out + v.size();
    }
    if (!kBareAscii.v[b]) return nullptr;
    out[i] = static_cast<char>(b);
  }
  return out + v.size();
}

char* PutPlainTextList(char* out, std::span<const std::string_view> items) {
  if (items.size() < 2) {
    // One element or none: bare brackets unless the element forces quotes.
    *out++ = '[';
    if (!items.empty() && !items[0].empty()) {
      out = PutBareText(out, items[0]);
      if (out == nullptr) return nullptr;
    }
    *out++ = ']';
    return out;
  }
  *out++ = '"';
  *out++ = '[';
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) *out++ = ' ';
    for (char c : items[k]) {
      if (!kPlainQuotedAscii.v[static_cast<unsigned char>(c)]) return nullptr;
      *out++ = c;
    }
  }
  *out++ = ']';
  *out++ = '"';
  return out;
}
void AppendTextList(std::string& out, std::span<const std::string> items) { AppendList(out, items); }

}  // namespace platform::log
