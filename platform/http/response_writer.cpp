// The server's response writer (see response_writer.h).
//
//   Cursor, PutStatusLine, room   writing into room sized beforehand from the texts written
//   Frame                         the framing of an answer, decided once at the commit
//   AppendRefusal                 the answer to a refused request
//   ServerResponse                buffering before the commit, Commit, WriteHead, the body after

#include "platform/http/response_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "platform/http/date.h"
#include "platform/http/known_header.h"
#include "platform/http/memfile.h"
#include "platform/sniff/sniff.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::http {

namespace {

// Bodies buffered before the header is committed; past this the answer goes out chunked.
constexpr std::size_t kCommitThreshold = 2048;

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::uint64_t Load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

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
  // A header value with CR and LF turned into blanks, so no value can start a new line.
  void Value(std::string_view v) {
    char* q = p;
    Put(v);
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
  // A field whose value the server made itself, so it holds no line break.
  void Field(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
  }
};

constexpr std::string_view kVersionText = "HTTP/1.1 ";
constexpr std::string_view kNoPhrase = "status code ";
constexpr std::string_view kCRLF = "\r\n";
// Room for the status line of a status without a phrase: the version, the status and a blank,
// and the text that stands in for a phrase, with the status again.
constexpr std::size_t kStatusLineFixed =
    kVersionText.size() + kMaxDecimalDigits + 1 + kNoPhrase.size() + kMaxDecimalDigits + kCRLF.size();

// The size line of a chunk and the line end after its bytes.
constexpr std::size_t kChunkFramingRoom = kMaxHexDigits + 2 * kCRLF.size();

// Room for a field the server adds, with a value of up to valueSize bytes.
constexpr std::size_t FieldRoom(KnownHeader h, std::size_t valueSize) {
  return Name(h).size() + 2 + valueSize + kCRLF.size();
}
constexpr std::string_view kChunked = "chunked";
// The longest Connection value the server writes.
constexpr std::size_t kMaxConnectionValue =
    std::max(std::string_view("close").size(), std::string_view("keep-alive").size());
// Room for every field WriteHead may add but Content-Type (whose value is known only then), and
// the blank line that ends the head.
constexpr std::size_t kAddedFieldsRoom = FieldRoom(KnownHeader::kContentType, 0) +
                                         FieldRoom(KnownHeader::kContentLength, kMaxDecimalDigits) +
                                         FieldRoom(KnownHeader::kTransferEncoding, kChunked.size()) +
                                         FieldRoom(KnownHeader::kConnection, kMaxConnectionValue) +
                                         FieldRoom(KnownHeader::kDate, kMaxHttpDateLength) + kCRLF.size();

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

// The size line that opens a chunk of n bytes.
void AppendChunkSize(OutputQueue& out, std::size_t n) {
  char line[kMaxHexDigits + kCRLF.size()];
  Cursor c{line};
  c.Hex(n);
  c.Put("\r\n");
  out.Append({line, static_cast<std::size_t>(c.p - line)});
}

// The fields the framing reads, told apart by Frame in one pass over the handler's fields.
enum class FramingField : std::uint8_t { kOther, kDate, kConnection, kContentType, kContentLength };

// A field name as words to compare with a name of the same length in any letter case: lower
// holds the name in lower case, fold the case bit of each letter. ToLower(a) == ToLower(b) for a
// letter b exactly when (a | 0x20) == (b | 0x20), and for any other byte when a == b, so
// (word | fold) == lower is EqualFold of eight bytes at once.
struct FoldedName {
  std::uint64_t head = 0, headFold = 0, tail = 0, tailFold = 0;
};
constexpr void FoldInto(std::string_view name, std::size_t from, std::size_t n, std::uint64_t& lower,
                        std::uint64_t& fold) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[from + i];
    const auto b = static_cast<unsigned char>(ToLower(c));
    lower |= std::uint64_t{b} << (8 * i);
    if (IsAlpha(c)) fold |= std::uint64_t{0x20} << (8 * i);
  }
}
// The first and the last w bytes of a name of w to 2w bytes, which may overlap.
constexpr FoldedName Folded(std::string_view name, std::size_t w) {
  FoldedName f;
  FoldInto(name, 0, w, f.head, f.headFold);
  FoldInto(name, name.size() - w, w, f.tail, f.tailFold);
  return f;
}
template <KnownHeader kField>
bool IsField(std::string_view name) {
  constexpr std::string_view want = Name(kField);
  static_assert(want.size() >= 4 && want.size() <= 16);
  if (name.size() != want.size()) return false;
  if constexpr (std::endian::native != std::endian::little) {
    return EqualFold(name, want);
  } else if constexpr (want.size() >= 8) {
    static constexpr FoldedName f = Folded(want, 8);
    return (Load64(name.data()) | f.headFold) == f.head &&
           (Load64(name.data() + want.size() - 8) | f.tailFold) == f.tail;
  } else {
    static constexpr FoldedName f = Folded(want, 4);
    return (Load32(name.data()) | f.headFold) == f.head &&
           (Load32(name.data() + want.size() - 4) | f.tailFold) == f.tail;
  }
}

// What Recognize(name) says of the four fields, without a look at the others.
FramingField FramingFieldOf(std::string_view name) {
  switch (name.size()) {
    case Name(KnownHeader::kDate).size():
      return IsField<KnownHeader::kDate>(name) ? FramingField::kDate : FramingField::kOther;
    case Name(KnownHeader::kConnection).size():
      return IsField<KnownHeader::kConnection>(name) ? FramingField::kConnection : FramingField::kOther;
    case Name(KnownHeader::kContentType).size():
      return IsField<KnownHeader::kContentType>(name) ? FramingField::kContentType : FramingField::kOther;
    case Name(KnownHeader::kContentLength).size():
      return IsField<KnownHeader::kContentLength>(name) ? FramingField::kContentLength : FramingField::kOther;
    default: return FramingField::kOther;
  }
}

// Frame's body, inline in the commit, which runs it for every answer.
[[gnu::always_inline]] inline Framing FrameOf(int status, bool isHead, int version,
                                              std::span<const Header::Field> fields, bool final,
                                              const FrameContext& ctx) {
  Framing f;
  f.bodyAllowed = BodyAllowedForStatus(status);
  f.body = f.bodyAllowed && !isHead;

  // One pass over the handler's fields for everything the framing depends on; each look-up
  // takes the first field of its name, as Header::Get does.
  std::string_view cl, connectionField;
  bool hasType = false, hasDate = false, seenLength = false, seenConnection = false;
  for (const Header::Field& h : fields) {
    switch (FramingFieldOf(h.name)) {
      case FramingField::kDate: hasDate = true; break;
      case FramingField::kConnection:
        if (!seenConnection) seenConnection = true, connectionField = h.value;
        break;
      case FramingField::kContentType: hasType = true; break;
      case FramingField::kContentLength:
        if (!seenLength) seenLength = true, cl = h.value;
        break;
      case FramingField::kOther: break;
    }
  }
  bool hasLength = !cl.empty();
  if (hasLength) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) f.length = v;
    else f.dropLength = true, hasLength = false;
  }
  f.sniff = !hasType && f.bodyAllowed && ctx.buffered > 0;
  f.addDate = !hasDate;

  f.close = ctx.closing;
  if (final && !hasLength && f.bodyAllowed && (!isHead || ctx.buffered > 0)) {
    f.addLength = true;
    f.length = ctx.buffered;
  }
  if (!final && !hasLength && f.body) {
    if (version >= 11) f.chunked = true;
    else f.close = true;  // HTTP/1.0: the body ends where the connection does
  }
  const bool handlerCloses = HasToken(connectionField, "close");
  if (handlerCloses) f.close = true;

  if (version < 11) {
    if (!f.close && (isHead || f.length || !f.bodyAllowed)) f.connection = "keep-alive";
    else f.close = true;
  } else if (f.close && !handlerCloses) {
    f.connection = "close";
  }
  return f;
}

}  // namespace

Framing Frame(int status, std::string_view method, int version, std::span<const Header::Field> fields, bool final,
              const FrameContext& ctx) {
  return FrameOf(status, method == "HEAD", version, fields, final, ctx);
}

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

ServerResponse::ServerResponse(OutputQueue& out, const Request& req, int version, Arena& arena, bool closing)
    : out_(out),
      version_(version),
      arena_(arena),
      close_(closing),
      header_(arena.resource()),
      isHead_(req.method == "HEAD") {}

void ServerResponse::WriteHeader(int status) {
  if (committed_ || status_ != 0) return;
  status_ = status;
}

bool ServerResponse::Flush() {
  if (!committed_) Commit(false);
  return true;
}

Error ServerResponse::WriteAndFlush(std::string_view bytes) {
  if (committed_ || bytes.empty()) {
    if (Error e = Add(bytes, false)) return e;
    Flush();
    return {};
  }
  // The commit copies the pieces into the output before this returns: no stop in the arena.
  AddPiece(bytes.data(), bytes.size(), false);
  buffered_ += bytes.size();
  Commit(false);
  return {};
}

bool ServerResponse::Finish() {
  if (!committed_) Commit(true);
  if (chunked_) out_.Append("0\r\n\r\n");
  // The peer waits for bytes that will never come; only closing tells it.
  const bool shortBody = declaredLength_ && written_ < *declaredLength_ && bodyAllowed_ && !isHead_;
  return close_ || shortBody;
}

void ServerResponse::GrowPieces() {
  Piece* grown = static_cast<Piece*>(arena_.Allocate(2 * pieceCap_ * sizeof(Piece), alignof(Piece)));
  std::copy(pieces_, pieces_ + pieceCount_, grown);
  pieces_ = grown;
  pieceCap_ *= 2;
}

Error ServerResponse::Add(std::string_view bytes, bool isStatic) {
  if (bytes.empty()) return {};
  if (!committed_) {
    // Bytes that force the commit go to the output from where they lie, the others wait in the
    // arena until then.
    const bool commitNow = buffered_ + bytes.size() > kCommitThreshold;
    const char* p = isStatic || commitNow ? bytes.data() : arena_.Copy(bytes).data();
    AddPiece(p, bytes.size(), isStatic);
    buffered_ += bytes.size();
    if (commitNow) Commit(false);
    return {};
  }
  return Emit(bytes, isStatic);
}

Error ServerResponse::Emit(std::string_view bytes, bool isStatic) {
  if (isHead_ || !bodyAllowed_) return {};
  if (declaredLength_) {
    if (written_ + bytes.size() > *declaredLength_) {
      static const Error tooLong = Error::New("http: wrote more than the declared Content-Length");
      return tooLong;
    }
  }
  written_ += bytes.size();
  if (chunked_) AppendChunkSize(out_, bytes.size());
  if (isStatic) out_.AppendStatic(bytes);
  else out_.Append(bytes);
  if (chunked_) out_.Append("\r\n");
  return {};
}

void ServerResponse::Commit(bool final) {
  committed_ = true;
  const int status = status_ ? status_ : 200;
  FrameContext ctx;
  ctx.buffered = buffered_;
  ctx.closing = close_;
  const Framing f = FrameOf(status, isHead_, version_, header_.fields(), final, ctx);
  bodyAllowed_ = f.bodyAllowed;
  chunked_ = f.chunked;
  declaredLength_ = f.length;
  close_ = f.close;
  if (f.dropLength) header_.Del(Name(KnownHeader::kContentLength));

  const std::string_view contentType = f.sniff ? Sniff() : std::string_view();
  const bool body = buffered_ > 0 && !isHead_ && bodyAllowed_;
  // A body that would be copied anyway is written in the same room as the head: one reservation
  // and one segment for the whole answer.
  const std::span<const Piece> held = pieces();
  const bool bodyInRoom = body && std::all_of(held.begin(), held.end(), [](const Piece& pc) {
                            return !pc.isStatic || pc.len < kCopyStaticBelow;
                          });
  const std::size_t bodyRoom = bodyInRoom ? buffered_ + (chunked_ ? kChunkFramingRoom : 0) : 0;
  const std::string_view line = StatusLine(status);
  char* const start = out_.Room(HeadRoom(line, contentType) + bodyRoom);
  Cursor c{WriteHead(start, status, line, f, contentType)};
  if (bodyInRoom) {
    if (chunked_) {
      c.Hex(buffered_);
      c.Put("\r\n");
    }
    for (const Piece& pc : pieces()) c.Put(std::string_view(pc.ptr, pc.len));
    if (chunked_) c.Put("\r\n");
    written_ = buffered_;
  }
  out_.Queued(static_cast<std::size_t>(c.p - start));
  if (body && !bodyInRoom) WriteBuffered();
}

// The Content-Type for the first bytes of the buffered body.
std::string_view ServerResponse::Sniff() const {
  // Most answers come as one piece: their first bytes are read where they lie.
  if (pieceCount_ == 1 || pieces_[0].len >= sniff::kSniffLen)
    return sniff::DetectContentType({pieces_[0].ptr, pieces_[0].len});
  char head[sniff::kSniffLen];
  std::size_t n = 0;
  for (const Piece& pc : pieces()) {
    std::size_t take = std::min(pc.len, sizeof head - n);
    std::memcpy(head + n, pc.ptr, take);
    n += take;
    if (n == sizeof head) break;
  }
  return sniff::DetectContentType({head, n});
}

// The most the head can take: the status line (line, or the one made for a status without a
// phrase), the handler's fields, and every field the server may add.
std::size_t ServerResponse::HeadRoom(std::string_view line, std::string_view contentType) const {
  std::size_t bound = kStatusLineFixed + line.size() + kAddedFieldsRoom + contentType.size();
  for (const Header::Field& h : header_.fields()) bound += h.name.size() + h.value.size() + 4;
  return bound;
}

// The status line and headers, written through a cursor straight into the output, in room sized
// by HeadRoom, so each piece is a plain copy rather than a checked append.
char* ServerResponse::WriteHead(char* at, int status, std::string_view line, const Framing& f,
                                std::string_view contentType) {
  Cursor c{at};
  PutStatusLine(c, status, line);
  for (const Header::Field& h : header_.fields()) {
    if (!ValidHeaderName(h.name)) continue;
    if (!f.connection.empty() && Recognize(h.name) == KnownHeader::kConnection) continue;
    c.Put(h.name);
    c.Put(": ");
    c.Value(h.value);
    c.Put("\r\n");
  }
  if (!contentType.empty()) c.Field(Name(KnownHeader::kContentType), contentType);
  if (f.addLength) {
    c.Put(Name(KnownHeader::kContentLength));
    c.Put(": ");
    c.Decimal(buffered_);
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

// The body pieces held back until the commit, as one chunk when chunked, where some go by
// reference.
void ServerResponse::WriteBuffered() {
  if (chunked_) AppendChunkSize(out_, buffered_);
  for (const Piece& pc : pieces()) {
    std::string_view s(pc.ptr, pc.len);
    if (pc.isStatic) out_.AppendStatic(s);
    else out_.Append(s);
  }
  written_ = buffered_;
  if (chunked_) out_.Append("\r\n");
}

}  // namespace platform::http
