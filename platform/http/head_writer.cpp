// The head writer (see head_writer.h).
//
//   ValidHeaderName, PutValue           the checks on the handler's fields
//   PutStatusLine                       the one status line of every answer
//   AppendRefusal                       the answer to a refused request
//   WriteHead                           the head of a handler's answer

#include "platform/http/head_writer.h"

#include <algorithm>

#include "platform/base/words.h"
#include "platform/http/date.h"
#include "platform/http/known_header.h"
#include "platform/http/response.h"

namespace platform::http {

namespace {

bool ValidHeaderName(std::string_view name) {
  const std::size_t n = name.size();
  if (n == 0) return false;
#ifdef __SSE2__
  // A name of 4 to 16 bytes is looked at in one register; only one with bytes other than those
  // of nearly every name goes through the table below.
  if (n >= 4 && n <= 16) {
    const unsigned all = n >= 8 ? 0xFFFF : 0xFF;
    if ((NameByteMask(LoadShort(name.data(), n)) & all) == all) return true;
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
  for (const char* const blocksEnd = BlocksEnd(q, p); q < blocksEnd; q += 16)
    if (LineBreakMask(LoadBlock(q)) != 0) break;
  // A rest of four to sixteen bytes in one register: only one that holds either goes through
  // the loop below.
  const auto rest = static_cast<std::size_t>(p - q);
  if (rest >= 4 && rest <= 16 && LineBreakMask(LoadShort(q, rest)) == 0) return;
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
