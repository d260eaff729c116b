// The field reader (see field_reader.h).
//
//   SkipValueBytes, ...     the bytes of a value, a target, a name, sixteen at a time
//   RewriteLaterMinorTo11   the request line's version, lowered to 1.1 without a parser
//   ReadRequestLine         a request line Beast would take as it stands
//   ReadConnection, ReadFraming   what the framing fields say, where Beast need not read them
//   FieldsRead, ReadHead    every field of a head, and the brief of what Beast must still read
//   RequestParser::PutFirst a message's head: the field reader first, Beast (parser.cpp) where
//                           it must read some of the head or all of it

#include "platform/http/field_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/base/arena.h"
#include "platform/base/words.h"

namespace platform::http {

namespace {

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
// Each is inline in ReadHead, which runs them for every field: left to itself, the compiler
// calls some of them out of line once ReadHead is inline in PutFirst.

// The first byte from p on that may not stand in a field value.
[[gnu::always_inline]] inline const char* SkipValueBytes(const char* p, const char* blocksEnd) {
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
[[gnu::always_inline]] inline char* SkipTargetBytes(char* p, const char* blocksEnd) {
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
[[gnu::always_inline]] inline const char* SkipNameBytes(const char* p, const char* blocksEnd) {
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
[[gnu::always_inline]] inline char* ReadRequestLine(char* p, const char* end, const char* blocksEnd,
                                                    RequestHead& head) {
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

// What the framing fields of a head say, for a head that needs no parser.
struct FramingTokens {
  bool close = false;
  bool length = false;  // a Content-Length of 0
  // A field Beast must read after all: another length, a coding, an upgrade, an odd list.
  bool other = false;
};

// A Connection value as a list of tokens with blanks around the commas; anything else, and
// "upgrade", is left to Beast.
[[gnu::always_inline]] inline void ReadConnection(std::string_view v, FramingTokens& t) {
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

// A framing field of a head. Beast reads any but a Connection list and, since a request with a
// body of 0 bytes is one without a body, a lone Content-Length of 0.
[[gnu::always_inline]] inline void ReadFraming(KnownHeader known, std::string_view v, FramingTokens& t) {
  if (known == KnownHeader::kConnection) return ReadConnection(v, t);
  if (known == KnownHeader::kContentLength && v == "0" && !t.length) {
    t.length = true;
    return;
  }
  t.other = true;
}

// What the field reader made of a head, and what Beast must still read of it.
struct FieldsRead {
  // Up to and with the blank line.
  std::size_t headLength = 0;
  // A request with no body whose request line Beast would take as it stands, and whose only
  // framing fields are plain Connection lists (or a lone Content-Length of 0): Beast need not see
  // it at all. brief is then empty.
  bool alone = false;
  bool close = false;  // alone: a close among the Connection tokens
  // Otherwise the request line and the framing fields, as "name: value" lines in the arena: all
  // of the head that Beast must read.
  std::string_view brief;
};

// Reads the fields of a whole head into head when every one is plainly well formed (inline in
// PutFirst, which tries it on every head):
//
//   name ":" [blanks] value [blanks] CRLF        name: token characters; value: no control
//                                                character but tab; no folded lines
//
// False for anything else (a bare LF, a folded line, a stray character), which Beast then reads
// and refuses or accepts itself. whole is the head, or, with toEmptyLine, bytes that end in CRLF
// CRLF and begin with the head, which then ends at the first empty line. A request line of a
// later HTTP/1 minor version than 1.1 is rewritten in place to say 1.1, as Beast reads only
// those two.
[[gnu::always_inline]] inline bool ReadHead(std::span<char> whole, bool toEmptyLine, Arena& arena, RequestHead& head,
                                            FieldsRead& read) {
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
  FramingTokens framing;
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
    if (const KnownHeader known = AddField(head, n, v); known != KnownHeader::kOther) {
      ReadFraming(known, v, framing);
      ++framingCount;
    }
  }
  if (p[1] != '\n' || framingCount > kMaxFraming) return false;
  if (p + 2 != end && !toEmptyLine) return false;
  read.headLength = static_cast<std::size_t>(p + 2 - start);
  if (!framing.other && requestLineRead) {
    read.alone = true;
    read.close = framing.close;
    read.brief = {};
    return true;
  }
  // Beast must read some of it after all: the framing fields are found again among the fields.
  Header::Field kept[kMaxFraming];
  std::size_t framingBytes = 0;
  framingCount = 0;
  for (const Header::Field& f : head.header.fields()) {
    if (!IsFraming(Recognize(f.name))) continue;
    kept[framingCount++] = f;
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
    put(kept[i].name);
    put(": ");
    put(kept[i].value);
    put("\r\n");
  }
  put("\r\n");
  read.alone = false;
  read.brief = {out, static_cast<std::size_t>(w - out)};
  return true;
}

}  // namespace

std::size_t RequestParser::PutFirst(std::span<char> bytes, std::size_t headLength, Status& status) {
  const bool unscanned = headLength == kHeadNotScanned;
  const std::string_view text(bytes.data(), bytes.size());
  FieldsRead read;
  if (declined_ || !ReadHead(unscanned ? bytes : bytes.first(headLength), unscanned, arena_, *head_, read)) {
    if (!unscanned) return PutAfresh(text, status);
    // Where the head ends, and whether it keeps to the limit, is the head scan's to say.
    declined_ = true;
    status = Status::kScanFirst;
    return 0;
  }
  if (!read.alone) return PutBrief(text, read.headLength, read.brief, status);
  alone_ = true;
  aloneKeepAlive_ = !read.close;
  status = Status::kOk;
  return read.headLength;
}

}  // namespace platform::http
