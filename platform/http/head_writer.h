#pragma once
// The head of an answer: its status line, the handler's fields (checked) and those the server
// adds, written into room sized for it beforehand; and the answer to a refused request.
//
//   Cursor              writing into memory known to be large enough
//   HeadRoom, WriteHead the most a head can take, and the head itself
//   AppendRefusal       the whole answer to a request refused before any handler saw it

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/words.h"
#include "platform/http/date.h"
#include "platform/http/framing.h"
#include "platform/http/header.h"
#include "platform/http/known_header.h"
#include "platform/http/output_queue.h"
#include "platform/http/refusal.h"

namespace platform::http {

// Copies n bytes, w to 2w of them, as the first w and the last w, which overlap unless n is 2w:
// two copies of a size known at compile time.
template <std::size_t W>
void CopyEnds(char* to, const char* from, std::size_t n) {
  char head[W], tail[W];
  std::memcpy(head, from, W);
  std::memcpy(tail, from + n - W, W);
  std::memcpy(to, head, W);
  std::memcpy(to + n - W, tail, W);
}

// Writes into memory known to be large enough: the caller sized it for the worst case.
struct Cursor {
  char* p;
  // Names, values, types and status lines are short: up to 64 bytes are copied as two pieces of
  // a fixed size that may overlap, without a call.
  void Put(std::string_view s) {
    const std::size_t n = s.size();
    const char* const from = s.data();
    if (n > 64) std::memcpy(p, from, n);
    else if (n > 32) CopyEnds<32>(p, from, n);
    else if (n > 16) CopyEnds<16>(p, from, n);
    else if (n >= 8) CopyEnds<8>(p, from, n);
    else if (n >= 4) CopyEnds<4>(p, from, n);
    else
      for (std::size_t i = 0; i < n; ++i) p[i] = from[i];
    p += n;
  }
  // A text whose length is known at compile time: a copy of fixed size, which needs no call.
  template <std::size_t N>
  void Put(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void Put(char ch) { *p++ = ch; }
  void Decimal(std::uint64_t v) { p = PutDecimal(p, v); }
  void Hex(std::uint64_t v) { p = PutHex(p, v); }
  // A field whose value the server made itself, so it holds no line break.
  void Field(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
  }
};

// The room a head needs is known before it is written, from these and the texts it writes.
inline constexpr std::string_view kVersionText = "HTTP/1.1 ";
inline constexpr std::string_view kNoPhrase = "status code ";
// Room for the status line of a status without a phrase: the version, the status and a blank,
// and the text that stands in for a phrase, with the status again.
inline constexpr std::size_t kStatusLineFixed =
    kVersionText.size() + kMaxDecimalDigits + 1 + kNoPhrase.size() + kMaxDecimalDigits + kCRLF.size();

// Room for a field the server adds, with a value of up to valueSize bytes.
constexpr std::size_t FieldRoom(KnownHeader h, std::size_t valueSize) {
  return Name(h).size() + 2 + valueSize + kCRLF.size();
}
inline constexpr std::string_view kChunked = "chunked";
// The longest Connection value the server writes.
inline constexpr std::size_t kMaxConnectionValue =
    std::max(std::string_view("close").size(), std::string_view("keep-alive").size());
// Room for every field WriteHead may add but Content-Type (whose value is known only then), and
// the blank line that ends the head.
inline constexpr std::size_t kAddedFieldsRoom = FieldRoom(KnownHeader::kContentType, 0) +
                                                FieldRoom(KnownHeader::kContentLength, kMaxDecimalDigits) +
                                                FieldRoom(KnownHeader::kTransferEncoding, kChunked.size()) +
                                                FieldRoom(KnownHeader::kConnection, kMaxConnectionValue) +
                                                FieldRoom(KnownHeader::kDate, kMaxHttpDateLength) + kCRLF.size();

// The size line of a chunk and the line end after its bytes.
inline constexpr std::size_t kChunkFramingRoom = kMaxHexDigits + 2 * kCRLF.size();

// The most the head of an answer can take: its status line (line, StatusLine of its status, or
// the one made for a status without a phrase), the handler's fields, the Content-Type the server
// adds (contentType, when it does), and every other field it may add. Inline in the commit, which
// runs it for every answer.
inline std::size_t HeadRoom(std::string_view line, std::string_view contentType,
                            std::span<const Header::Field> fields) {
  std::size_t bound = kStatusLineFixed + line.size() + kAddedFieldsRoom + contentType.size();
  for (const Header::Field& h : fields) bound += h.name.size() + h.value.size() + 4;
  return bound;
}

// Writes the head of an answer with status, framed by f, at at, in room of HeadRoom bytes: line
// as its status line, the fields that are valid, and those f adds (a Content-Length of length,
// contentType when given). Gives where it ends.
char* WriteHead(char* at, int status, std::string_view line, const Framing& f, std::span<const Header::Field> fields,
                std::string_view contentType, std::uint64_t length);

// The answer to a request refused before any handler saw it: status, a plain-text body naming
// it (and reason, when given), and "Connection: close".
void AppendRefusal(OutputQueue& out, int status, std::string_view reason);
// The same for a cause of the refusal table.
void AppendRefusal(OutputQueue& out, Refusal cause);

}  // namespace platform::http
