// The message parser (see parser.h), the only file that sees Beast: parsing its headers alone
// takes seconds per file.
//
//   BeastParser            Beast's parser, keeping what the server reads of a head
//   SkipValueBytes, ...    the field reader: plainly well-formed fields sixteen bytes at a time
//   NamesHttpVersion, RewriteLaterMinorTo11  the request line's version, read without a parser
//   ReadRequestLine        a request line Beast would take as it stands
//   ReadFields             every field of a head, and the brief of what Beast must still read
//   RequestParser::PutFirst, Put   a message's head, then its body's framing

#include "platform/http/parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/base/words.h"
#include "platform/http/known_header.h"
#include "platform/pool/pool.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Fields a request usually has at most; room for them is made at once.
constexpr std::size_t kUsualFields = 24;

// Beast's parser, keeping only what the server reads. The views a callback gets point into the
// bytes given to put, which stay where they are until the request is answered, except for a
// value Beast joined from folded lines, which lives only during the callback and is copied.
struct BeastParser final : RequestParser, bhttp::basic_parser<true> {
  BeastParser(Arena& a, std::size_t maxHeaderBytes)
      : arena(a), headerLimit(maxHeaderBytes), head(a.New<RequestHead>(a)) {
    head->header.Reserve(kUsualFields);
  }

  Arena& arena;
  const std::size_t headerLimit;
  // In the arena, which goes back to its pool with the answer while the parser may still read
  // the body: never destroyed, and not touched once the header is done.
  RequestHead* head;
  std::string_view input;  // the bytes of the current put
  bool unsupportedTE = false;
  // The head was read by ReadFields; Beast sees only the request line and the framing fields.
  bool fieldsRead = false;
  // The head was read without Beast: a request with no body, whose only framing field is a plain
  // Connection list. Beast never saw it; these say what it would have said.
  bool alone = false;
  bool aloneKeepAlive = false;  // for HTTP/1.1: no close among the Connection tokens

  std::string_view Keep(beast::string_view v) {
    std::string_view s(v);
    if (s.empty() || (s.data() >= input.data() && s.data() + s.size() <= input.data() + input.size())) return s;
    return arena.Copy(s);
  }

  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view targetStr, int v,
                       beast::error_code&) override {
    head->method = Keep(methodStr);
    head->target = Keep(targetStr);
    head->version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field, beast::string_view nameView, beast::string_view valueView,
                     beast::error_code& ec) override {
    // Fields after the header are a chunked body's trailers. They are no headers, and by the
    // time they arrive the request was answered and its arena (which the header lives in) gone.
    if (is_header_done()) return;
    std::string_view value(valueView);
    const KnownHeader known = Recognize(nameView);
    if (known == KnownHeader::kTransferEncoding && !EqualFold(TrimOWS(value), "chunked")) {
      // Only chunked is understood; anything else would leave the body's end unknown.
      unsupportedTE = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (fieldsRead) return;
    if (known == KnownHeader::kHost && head->hostCount++ == 0) head->host = Keep(valueView);
    if (known == KnownHeader::kExpect && HasToken(value, "100-continue")) head->expectContinue = true;
    head->header.AddNoCopy(Keep(nameView), Keep(valueView));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Bytes a field value may hold: visible characters, blank, tab and anything past ASCII; no
// control character, no DEL.
constexpr bool IsValueByte(unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t'; }

struct ValueBytes {
  bool byte[256] = {};
  constexpr ValueBytes() {
    for (int c = 0; c < 256; ++c) byte[c] = IsValueByte(static_cast<unsigned char>(c));
  }
};
constexpr ValueBytes kValueBytes;

// "HTTP/1." in the low seven bytes of a word.
constexpr std::uint64_t kHttp1 = WordOf("HTTP/1.");

// The scans below take sixteen bytes at a time while p is before blocksEnd, the head's
// BlocksEnd, and then byte by byte. The head ends in CRLF, which stops every scan before its end.

// The first byte from p on that may not stand in a field value.
const char* SkipValueBytes(const char* p, const char* blocksEnd) {
#ifdef __SSE2__
  while (p < blocksEnd) {
    const unsigned stop = BelowOrDelMask(LoadBlock(p), 0x20);
    if (stop == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(stop);
    if (*p != '\t') return p;
    ++p;
  }
#endif
  while (kValueBytes.byte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte from p on that may not stand in a request target: a blank, a control character
// or DEL. The line's CR stops it.
char* SkipTargetBytes(char* p, const char* blocksEnd) {
#ifdef __SSE2__
  while (p < blocksEnd) {
    const unsigned stop = BelowOrDelMask(LoadBlock(p), 0x21);
    if (stop != 0) return p + __builtin_ctz(stop);
    p += 16;
  }
#endif
  while (static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f) ++p;
  return p;
}

// The first byte from p on that may not stand in a field name; as above, CR stops it. Names are
// mostly letters, digits and dashes, which are taken sixteen at a time.
const char* SkipNameBytes(const char* p, const char* blocksEnd) {
#ifdef __SSE2__
  while (p < blocksEnd) {
    const unsigned stop = ~NameByteMask(LoadBlock(p)) & 0xffff;
    if (stop == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(stop);
    if (*p == ':' || !kTokenChars(*p)) return p;
    ++p;
  }
#endif
  while (kTokenChars(*p)) ++p;
  return p;
}

// A request of a later HTTP/1 minor version is served as one of 1.1, the highest this server
// speaks. Beast takes only 1.0 and 1.1, so the version in the buffered request line is
// rewritten to 1.1 before Beast reads it.
void RewriteLaterMinorTo11(std::span<char> buffered) {
  const std::string_view text(buffered.data(), buffered.size());
  const std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return;
  char* version = buffered.data() + eol - 3;  // "1.9"
  // Most requests say 1.0 or 1.1: nothing to lower, and the rest of the line need not be read.
  if (version[0] != '1' || version[2] <= '1' || !NamesHttpVersion(text)) return;
  version[2] = '1';
}

// Reads "method SP target SP HTTP/1.d CRLF" from p, the head's start, into head when it is a line
// that Beast takes as it stands once a later minor version than 1.1 is rewritten to 1.1 (in
// place, as RewriteLaterMinorTo11 does); gives the byte after its CRLF, or nullptr for any other
// line. end is the end of the bytes, which end in CRLF CRLF.
char* ReadRequestLine(char* p, const char* end, const char* blocksEnd, RequestHead& head) {
  const char* method = p;
  while (kTokenChars(*p)) ++p;
  if (p == method || *p != ' ') return nullptr;
  head.method = {method, static_cast<std::size_t>(p - method)};
  char* target = ++p;
  p = SkipTargetBytes(p, blocksEnd);
  if (p == target || *p != ' ') return nullptr;
  head.target = {target, static_cast<std::size_t>(p - target)};
  ++p;
  if (end - p < 10 || (Load64(p) & 0x00ffffffffffffff) != kHttp1 || !IsDigit(p[7]) || !AtCRLF(p + 8)) return nullptr;
  if (p[7] > '1') p[7] = '1';
  head.version = 10 + (p[7] - '0');
  return p + 10;
}

// What the Connection fields of a head say, for a head that needs no parser.
struct ConnectionTokens {
  bool close = false;
  bool other = false;  // a field Beast must read after all: a length, a coding, an upgrade, an odd list
};

// A Connection value as a list of tokens with blanks around the commas; anything else, and
// "upgrade", is left to Beast.
void ReadConnection(std::string_view v, ConnectionTokens& t) {
  if (v.empty()) t.other = true;
  while (!v.empty() && !t.other) {
    const std::size_t comma = v.find(',');
    const std::string_view item = TrimOWS(v.substr(0, comma));
    // The usual tokens are told at once; anything else is looked at byte by byte.
    static constexpr FoldedText kKeepAlive = Fold("keep-alive"), kClose = Fold("close");
    if (FoldedEqual(item, kKeepAlive)) {
    } else if (FoldedEqual(item, kClose)) {
      t.close = true;
    } else {
      if (item.empty()) t.other = true;
      for (char c : item)
        if (!kTokenChars(c)) t.other = true;
      if (EqualFold(item, "upgrade")) t.other = true;
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
    if (v.empty()) t.other = true;
  }
}

// Reads the fields of a whole head into head when every one is plainly well formed:
//
//   name ":" [blanks] value [blanks] CRLF        name: token characters; value: no control
//                                                character but tab; no folded lines
//
// and writes the request line and the framing fields, as "name: value" lines, into brief: all
// of the head that Beast must read. A request with no body whose request line ReadRequestLine
// takes needs no Beast at all: brief is then empty. False for anything else (a bare LF, a folded
// line, a stray character), which Beast then reads and refuses or accepts itself.
// whole is the head, or, with toEmptyLine, bytes that end in CRLF CRLF and begin with the head,
// which then ends at the first empty line; headLength gives its length.
bool ReadFields(std::span<char> whole, bool toEmptyLine, Arena& arena, RequestHead& head, std::string_view& brief,
                ConnectionTokens& connection, std::size_t& headLength) {
  char* const start = whole.data();
  const char* end = start + whole.size();
  const char* blocksEnd = BlocksEnd(start, end);
  const char* p = ReadRequestLine(start, end, blocksEnd, head);
  const bool requestLineRead = p != nullptr;
  if (!requestLineRead) {
    RewriteLaterMinorTo11(whole);
    p = static_cast<const char*>(std::memchr(start, '\n', whole.size()));
    if (!p || p == start || p[-1] != '\r') return false;
    ++p;
  }
  const std::string_view requestLine(start, static_cast<std::size_t>(p - start));
  // Framing fields are few; a head with more than this many goes to Beast whole.
  constexpr std::size_t kMaxFraming = 8;
  std::size_t framingCount = 0;
  // No scan below needs a bound: CR ends each of them, and the head ends in CRLF CRLF. A line
  // that begins with a blank (a folded line) or a CR without LF has no name, and is refused.
  while (*p != '\r') {
    const char* name = p;
    p = SkipNameBytes(p, blocksEnd);
    if (p == name || *p != ':') return false;
    const std::string_view n(name, static_cast<std::size_t>(p - name));
    ++p;
    // Usually one blank, then a visible byte; below ' ' are more blanks, a tab, or the line's end.
    p += *p == ' ';
    if (static_cast<unsigned char>(*p) <= ' ')
      while (IsOWS(*p)) ++p;
    const char* value = p;
    p = SkipValueBytes(p, blocksEnd);
    if (!AtCRLF(p)) return false;
    // Trailing blanks: of the bytes a value may hold, only blank and tab lie at or below ' ', and
    // the byte before the value (the colon or a blank skipped) is no worse.
    const char* last = p;
    while (static_cast<unsigned char>(last[-1]) <= ' ' && last > value) --last;
    const std::string_view v(value, static_cast<std::size_t>(last - value));
    p += 2;
    head.header.AddNoCopy(n, v);
    switch (const KnownHeader known = Recognize(n)) {
      case KnownHeader::kOther:
      case KnownHeader::kDate: break;
      case KnownHeader::kHost:
        if (head.hostCount++ == 0) head.host = v;
        break;
      case KnownHeader::kExpect:
        if (HasToken(v, "100-continue")) head.expectContinue = true;
        break;
      default:
        if (!IsFraming(known)) break;
        if (known == KnownHeader::kConnection) ReadConnection(v, connection);
        else connection.other = true;
        ++framingCount;
    }
  }
  if (p[1] != '\n' || framingCount > kMaxFraming) return false;
  if (p + 2 != end && !toEmptyLine) return false;
  headLength = static_cast<std::size_t>(p + 2 - start);
  if (!connection.other && requestLineRead) {
    brief = {};
    return true;
  }
  // Beast must read some of it after all: the framing fields are found again among the fields.
  Header::Field framing[kMaxFraming];
  std::size_t framingBytes = 0;
  framingCount = 0;
  for (const Header::Field& f : head.header.fields()) {
    if (!IsFraming(Recognize(f.name))) continue;
    framing[framingCount++] = f;
    framingBytes += f.name.size() + f.value.size() + 4;
  }
  char* out = static_cast<char*>(arena.Allocate(requestLine.size() + framingBytes + 2, 1));
  char* w = out;
  auto put = [&](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  put(requestLine);
  for (std::size_t i = 0; i < framingCount; ++i) {
    put(framing[i].name);
    put(": ");
    put(framing[i].value);
    put("\r\n");
  }
  put("\r\n");
  brief = {out, static_cast<std::size_t>(w - out)};
  return true;
}

BeastParser& Impl(RequestParser* p) { return *static_cast<BeastParser*>(p); }
const BeastParser& Impl(const RequestParser* p) { return *static_cast<const BeastParser*>(p); }

struct ParserSlot {
  alignas(BeastParser) unsigned char bytes[sizeof(BeastParser)];
};

Pool<ParserSlot> slots(64);

BeastParser* Start(void* slot, Arena& arena, std::size_t maxHeaderBytes) {
  auto* p = ::new (slot) BeastParser(arena, maxHeaderBytes);
  p->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  p->body_limit(boost::none);
  p->eager(true);
  return p;
}

// Leaves what p read so far behind (in the arena, unused) and starts over in the same place.
BeastParser* Restart(BeastParser* p) {
  Arena& arena = p->arena;
  const std::size_t limit = p->headerLimit;
  p->~BeastParser();
  return Start(p, arena, limit);
}

}  // namespace

bool NamesHttpVersion(std::string_view buffered) {
  std::size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = buffered.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && IsDigit(v[6]) && v[7] == '.' && IsDigit(v[8]) &&
         std::count(buffered.begin(), buffered.begin() + eol, ' ') == 2;
}

RequestParser* RequestParser::New(Arena& arena, std::size_t maxHeaderBytes) {
  return Start(slots.Get()->bytes, arena, maxHeaderBytes);
}

std::size_t RequestParser::PutFirst(std::span<char> bytes, std::size_t headLength, Status& status) {
  BeastParser* p = &Impl(this);
  std::string_view brief;
  ConnectionTokens connection;
  const bool unscanned = headLength == kHeadNotScanned;
  const std::span<char> whole = unscanned ? bytes : bytes.first(headLength);
  const std::string_view text(bytes.data(), bytes.size());
  if (!ReadFields(whole, unscanned, p->arena, *p->head, brief, connection, headLength) || headLength > p->headerLimit) {
    if (unscanned) {
      // What the header scan would have found.
      headLength = text.find("\r\n\r\n") + 4;
      if (headLength > p->headerLimit) {
        status = Status::kHeaderTooLarge;
        return 0;
      }
    }
    return Restart(p)->Put(text, status);
  }
  if (brief.empty()) {
    p->alone = true;
    p->aloneKeepAlive = !connection.close;
    status = Status::kOk;
    return headLength;
  }
  p->fieldsRead = true;
  beast::error_code ec;
  p->input = brief;
  const std::size_t used = p->put(boost::asio::const_buffer(brief.data(), brief.size()), ec);
  p->input = {};
  // A request line or framing field that Beast refuses: it reads the head as sent, so that the
  // refusal is the one it gives for those bytes.
  if ((ec && ec != bhttp::error::need_more) || used != brief.size() || !p->is_header_done())
    return Restart(p)->Put(text, status);
  status = Status::kOk;
  if (p->is_done() || bytes.size() == headLength) {
    if (!p->is_done()) status = Status::kNeedMore;
    return headLength;
  }
  return headLength + Put(text.substr(headLength), status);
}

void RequestParser::Free(RequestParser* p) {
  BeastParser* b = &Impl(p);
  b->~BeastParser();
  slots.Put(reinterpret_cast<ParserSlot*>(b));
}

std::size_t RequestParser::Put(std::string_view bytes, Status& status) {
  BeastParser& p = Impl(this);
  // After a last-chunk line read alone ("0" CRLF, which it keeps unread while it waits for the
  // trailer section), Beast asserts that it is next given five bytes or more. Four can only be
  // that line and one byte of a trailer section that cannot have ended yet: wait for more.
  if (bytes.size() == 4 && p.is_header_done() && p.chunked() && bytes.substr(0, 3) == "0\r\n") {
    status = Status::kNeedMore;
    return 0;
  }
  beast::error_code ec;
  p.input = bytes;
  std::size_t used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  p.input = {};
  if (!ec) status = Status::kOk;
  else if (ec == bhttp::error::need_more) status = Status::kNeedMore;
  else if (ec == bhttp::error::header_limit) status = Status::kHeaderTooLarge;
  else if (p.unsupportedTE) status = Status::kUnsupportedTransferEncoding;
  else if (ec == bhttp::error::bad_version) status = Status::kBadVersion;
  else status = Status::kBad;
  return used;
}

const RequestHead& RequestParser::head() const { return *Impl(this).head; }
bool RequestParser::HeaderDone() const { return Impl(this).alone || Impl(this).is_header_done(); }
bool RequestParser::Done() const { return Impl(this).alone || Impl(this).is_done(); }
bool RequestParser::KeepAlive() const {
  const BeastParser& p = Impl(this);
  // HTTP/1.0 keeps a connection only when asked to, and the asking is read as any one field is
  // (Header::Get): from the first Connection field; Beast would take every one, and
  // Proxy-Connection too.
  if (p.head->version < 11) return HasToken(p.head->header.Get("Connection"), "keep-alive");
  return p.alone ? p.aloneKeepAlive : p.keep_alive();
}
bool RequestParser::Chunked() const { return !Impl(this).alone && Impl(this).chunked(); }

std::optional<std::uint64_t> RequestParser::BodyRemaining() const {
  if (Impl(this).alone) return 0;
  auto rest = Impl(this).content_length_remaining();
  if (!rest) return std::nullopt;
  return *rest;
}

}  // namespace platform::http
