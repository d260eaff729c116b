// The head writer (see head_writer.h).
//
//   LoadShort, NameBytes, HasLineBreak  a short name or value looked at in one register
//   ValidHeaderName, PutValue           the checks on the handler's fields
//   PutStatusLine                       the one status line of every answer
//   AppendRefusal                       the answer to a refused request
//   WriteHead                           the head of a handler's answer

#include "platform/http/head_writer.h"

#include <algorithm>

#include "platform/http/date.h"
#include "platform/http/known_header.h"
#include "platform/http/response.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::http {

namespace {

std::uint32_t Load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

#ifdef __SSE2__
// The n bytes at p, 4 to 16 of them, in one register, as the first and the last eight (or four),
// which overlap unless n is 16 (or 8); the bytes after them are zero.
__m128i LoadShort(const char* p, std::size_t n) {
  if (n >= 8)
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
  return _mm_cvtsi64_si128(static_cast<long long>(Load32(p) | std::uint64_t{Load32(p + n - 4)} << 32));
}

// Which bytes of x (one bit each) are letters, digits or '-', the bytes of nearly every field
// name: a byte is in [lo, lo + k] when it minus lo, wrapping, is at most k.
int NameBytes(__m128i x) {
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i digit = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8('z' - 'a')), letter);
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8('9' - '0')), digit);
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(isLetter, isDigit), _mm_cmpeq_epi8(x, _mm_set1_epi8('-'))));
}

// Whether x holds CR or LF.
bool HasLineBreak(__m128i x) {
  return _mm_movemask_epi8(
             _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')))) != 0;
}
#endif

bool ValidHeaderName(std::string_view name) {
  const std::size_t n = name.size();
  if (n == 0) return false;
#ifdef __SSE2__
  // A name of 4 to 16 bytes is looked at in one register; only one with bytes other than those
  // of nearly every name goes through the table below.
  if (n >= 4 && n <= 16) {
    const int all = n >= 8 ? 0xFFFF : 0xFF;
    if ((NameBytes(LoadShort(name.data(), n)) & all) == all) return true;
  }
#endif
  for (char c : name)
    if (!kTokenChars(c)) return false;
  return true;
}

// The one status line of every answer, line being StatusLine(status): that line, prepared, for a
// code with a phrase; a code without one gets "status code <code>" in its place.
void PutStatusLine(Cursor& c, int status, std::string_view line) {
  if (!line.empty()) return c.Put(line);
  c.Put(kVersionText);
  if (status >= 100 && status <= 999) {
    c.Put(static_cast<char>('0' + status / 100));
    c.Put(static_cast<char>('0' + status / 10 % 10));
    c.Put(static_cast<char>('0' + status % 10));
  } else {
    c.Decimal(static_cast<std::uint64_t>(status));
  }
  c.Put(' ');
  c.Put(kNoPhrase);
  c.Decimal(static_cast<std::uint64_t>(status));
  c.Put("\r\n");
}

// A header value with CR and LF turned into blanks, so no value can start a new line. It is
// written first and then mended: nearly every one has neither byte, and is looked at in blocks.
void PutValue(Cursor& c, std::string_view v) {
  char* q = c.p;
  c.Put(v);
  char* const p = c.p;
#ifdef __SSE2__
  // Sixteen bytes at a time up to the first block that holds either.
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; p - q >= 16; q += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf))) != 0) break;
  }
  // A rest of four to sixteen bytes in one register: only one that holds either goes through
  // the loop below.
  const auto rest = static_cast<std::size_t>(p - q);
  if (rest >= 4 && rest <= 16 && !HasLineBreak(LoadShort(q, rest))) return;
#endif
  for (; q != p; ++q)
    if (*q == '\r' || *q == '\n') *q = ' ';
}

}  // namespace

void AppendRefusal(OutputQueue& out, Refusal cause) {
  const RefusalAnswer& a = Answer(cause);
  AppendRefusal(out, a.status, a.reason);
}

// A refusal's reason is cut to this; the table's are shorter.
constexpr std::size_t kMaxRefusalReason = 128;
static_assert(kLongestRefusalReason <= kMaxRefusalReason);

void AppendRefusal(OutputQueue& out, int status, std::string_view reason) {
  // Refusals name a known status and a short fixed reason.
  char buf[512];
  Cursor body{buf};
  body.Decimal(static_cast<std::uint64_t>(status));
  body.Put(' ');
  body.Put(StatusText(status));
  if (!reason.empty()) {
    body.Put(": ");
    body.Put(reason.substr(0, kMaxRefusalReason));
  }
  const std::size_t bodyLen = static_cast<std::size_t>(body.p - buf);
  char head[256];
  Cursor c{head};
  PutStatusLine(c, status, StatusLine(status));
  c.Put("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  c.Decimal(bodyLen);
  c.Put("\r\n\r\n");
  out.Append({head, static_cast<std::size_t>(c.p - head)});
  out.Append({buf, bodyLen});
}

// The status line and headers, written through a cursor straight into the output, in room sized
// by HeadRoom, so each piece is a plain copy rather than a checked append.
char* WriteHead(char* at, int status, std::string_view line, const Framing& f, std::span<const Header::Field> fields,
                std::string_view contentType, std::uint64_t length) {
  Cursor c{at};
  PutStatusLine(c, status, line);
  for (const Header::Field& h : fields) {
    if (!ValidHeaderName(h.name)) continue;
    if (!f.connection.empty() && Recognize(h.name) == KnownHeader::kConnection) continue;
    c.Put(h.name);
    c.Put(": ");
    PutValue(c, h.value);
    c.Put("\r\n");
  }
  if (!contentType.empty()) c.Field(Name(KnownHeader::kContentType), contentType);
  if (f.addLength) {
    c.Put(Name(KnownHeader::kContentLength));
    c.Put(": ");
    c.Decimal(length);
    c.Put(kCRLF);
  }
  if (f.chunked) c.Field(Name(KnownHeader::kTransferEncoding), kChunked);
  if (!f.connection.empty()) c.Field(Name(KnownHeader::kConnection), f.connection);
  if (f.addDate) {
    c.Put("Date: ");
    const std::string_view date = HttpDate();
    // Every date of years 1000 to 9999 is as long: a copy of fixed size.
    if (date.size() == kHttpDateLength) {
      std::memcpy(c.p, date.data(), kHttpDateLength);
      c.p += kHttpDateLength;
    } else {
      c.Put(date);
    }
    c.Put("\r\n");
  }
  c.Put("\r\n");
  return c.p;
}

}  // namespace platform::http
