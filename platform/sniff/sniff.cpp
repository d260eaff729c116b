#include "platform/sniff/sniff.h"

#include <array>
#include <bit>
#include <cstdint>

#include "platform/base/bytes.h"
#include "platform/base/words.h"

namespace platform::sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

enum class Match : std::uint8_t {
  kExact,    // every byte equal
  kMasked,   // (data & mask) == pattern, byte by byte
  kHtmlTag,  // ASCII letters in any case, then a tag-terminating byte
};

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as pattern
  std::string_view type;
  Match match = Match::kExact;
  bool skipWhitespace = false;
  FoldedText folded{};  // kHtmlTag only: the pattern, compared in any letter case
};

constexpr bool HasLowerCase(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// A tag is written in upper case: a lower-case letter in it could never match.
constexpr Signature Html(std::string_view tag) {
  if (HasLowerCase(tag)) throw "tag patterns are upper case";
  return {tag, {}, kHtml, Match::kHtmlTag, true, Fold(tag)};
}
constexpr Signature Exact(std::string_view pattern, std::string_view type) {
  return {pattern, {}, type, Match::kExact, false};
}
constexpr Signature Masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {pattern, mask, type, Match::kMasked, false};
}

// Order matters where patterns overlap: the markup checks come first so that a page is never
// taken for something else, and the RIFF containers differ only after their size field.
// Patterns with embedded NULs are written with ""sv so their length survives.
constexpr std::array kSignatures = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Signature{"<?xml", {}, "text/xml; charset=utf-8", Match::kExact, true},
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // Byte order marks; the fourth byte is a don't-care that still has to be there.
    Masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kText),

    // Images.
    Exact("\0\0\1\0"sv, "image/x-icon"),
    Exact("\0\0\2\0"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\r\n\x1A\n", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),

    // Audio and video (MP4 needs its box walked; see MatchesMp4).
    Exact(".snd", "audio/basic"),
    Masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    Exact("ID3", "audio/mpeg"),
    Exact("OggS\0"sv, "application/ogg"),
    Exact("MThd\0\0\0\x06"sv, "audio/midi"),
    Masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Exact("\x1A\x45\xDF\xA3", "video/webm"),

    // Fonts. EOT is recognised by the "LP" magic at offset 34, after a header of counts.
    Masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    Exact("\0\1\0\0"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    // Archives. RAR is matched by the magic real archives carry ("Rar!"), both format versions.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),

    Exact("\0asm"sv, "application/wasm"),
};

constexpr bool IsWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Control bytes that plain text does not contain; tab, line feed, form feed, carriage return
// and escape are allowed.
constexpr bool IsBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Whether any byte of data is binary.
bool HasBinary(std::string_view data) {
  const char* p = data.data();
  const char* const end = p + data.size();
#ifdef __SSE2__
  // Sixteen bytes at a time: a byte is binary when it is at most 0x1F and none of the five
  // allowed controls.
  const __m128i top = _mm_set1_epi8(0x1F);
  const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), ff = _mm_set1_epi8('\x0c'),
                cr = _mm_set1_epi8('\r'), esc = _mm_set1_epi8('\x1b');
  for (const char* const blocksEnd = BlocksEnd(p, end); p < blocksEnd; p += 16) {
    const __m128i x = LoadBlock(p);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, top), x);
    const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)),
                                                      _mm_or_si128(_mm_cmpeq_epi8(x, ff), _mm_cmpeq_epi8(x, cr))),
                                         _mm_cmpeq_epi8(x, esc));
    if (_mm_movemask_epi8(_mm_andnot_si128(allowed, control)) != 0) return true;
  }
#endif
  for (; p != end; ++p)
    if (IsBinary(static_cast<unsigned char>(*p))) return true;
  return false;
}

bool Matches(const Signature& sig, std::string_view data) {
  const std::string_view p = sig.pattern;
  if (data.size() < p.size()) return false;
  switch (sig.match) {
    case Match::kExact: return data.substr(0, p.size()) == p;
    case Match::kMasked:
      for (std::size_t i = 0; i < p.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(p[i]))
          return false;
      return true;
    case Match::kHtmlTag:
      // The tag must end here, or "<Bogus" would count as "<B".
      if (data.size() == p.size()) return false;
      if (!FoldedPrefix(data, sig.folded)) return false;
      return data[p.size()] == ' ' || data[p.size()] == '>';
  }
  return false;
}

// Which signatures may match data given its first two bytes (of the whitespace-trimmed data, for
// those that skip whitespace), as one bit per signature in table order: a signature is left out
// only when one of those bytes cannot match its pattern. Testing the candidates lowest bit first
// keeps the order of kSignatures, so the answer is the one a test of every signature in turn
// would give.
using SignatureSet = std::uint64_t;
static_assert(kSignatures.size() <= 64);

// Whether byte i of a signature's pattern may match b.
constexpr bool ByteMayMatch(const Signature& sig, std::size_t i, unsigned char b) {
  const auto p = static_cast<unsigned char>(sig.pattern[i]);
  switch (sig.match) {
    case Match::kExact: return b == p;
    case Match::kMasked: return (b & static_cast<unsigned char>(sig.mask[i])) == p;
    case Match::kHtmlTag: return static_cast<unsigned char>(ToUpper(static_cast<char>(b))) == p;
  }
  return true;
}

// For each byte value b, the signatures (of those that skip whitespace or of the others) whose
// byte i may match b.
constexpr std::array<SignatureSet, 256> CandidateTable(bool skipWhitespace, std::size_t i) {
  std::array<SignatureSet, 256> table{};
  for (std::size_t b = 0; b < 256; ++b)
    for (std::size_t s = 0; s < kSignatures.size(); ++s)
      if (kSignatures[s].skipWhitespace == skipWhitespace &&
          ByteMayMatch(kSignatures[s], i, static_cast<unsigned char>(b)))
        table[b] |= SignatureSet{1} << s;
  return table;
}
// Every pattern has two bytes at least, so data shorter than that matches none; a signature is
// a candidate when both its first and its second byte may match.
constexpr bool PatternsOfTwoBytesOrMore() {
  for (const Signature& sig : kSignatures)
    if (sig.pattern.size() < 2) return false;
  return true;
}
static_assert(PatternsOfTwoBytesOrMore());
constexpr std::array<SignatureSet, 256> kByFirstByte = CandidateTable(false, 0);
constexpr std::array<SignatureSet, 256> kBySecondByte = CandidateTable(false, 1);
constexpr std::array<SignatureSet, 256> kByFirstTrimmedByte = CandidateTable(true, 0);
constexpr std::array<SignatureSet, 256> kBySecondTrimmedByte = CandidateTable(true, 1);

// The candidates among one group of signatures for the data they are tested against.
SignatureSet Candidates(std::string_view d, const std::array<SignatureSet, 256>& first,
                        const std::array<SignatureSet, 256>& second) {
  if (d.size() < 2) return 0;
  return first[static_cast<unsigned char>(d[0])] & second[static_cast<unsigned char>(d[1])];
}

std::uint32_t ReadBigEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// An ISO base media file opens with an "ftyp" box: a 32-bit size, "ftyp", the major brand, a
// minor version and compatible brands to the end of the box. It is MP4 when the major brand or
// any compatible brand begins with "mp4".
//
//   0        4      8       12       16
//   | size   | ftyp | major | minor  | compatible brands ... | (size bytes in all)
bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = ReadBigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // boxSize is a multiple of 4 and within data, so each 4-byte brand read stays in bounds.
  for (std::size_t at = 16; at < boxSize; at += 4)
    if (data.substr(at, 3) == "mp4") return true;
  return false;
}

// Every signature in turn.
[[gnu::noinline]] std::string_view Detect(std::string_view data) noexcept {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhitespace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  SignatureSet candidates =
      Candidates(data, kByFirstByte, kBySecondByte) | Candidates(trimmed, kByFirstTrimmedByte, kBySecondTrimmedByte);
  for (; candidates != 0; candidates &= candidates - 1) {
    const Signature& sig = kSignatures[static_cast<std::size_t>(std::countr_zero(candidates))];
    if (Matches(sig, sig.skipWhitespace ? trimmed : data)) return sig.type;
  }
  if (MatchesMp4(data)) return "video/mp4";
  return HasBinary(data) ? kBinary : kText;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) noexcept {
  // Most bodies are pages that open with the first signature, no whitespace before it: with a
  // first byte that is no whitespace, the trimmed data is the data, so this is the answer the
  // first turn of Detect's loop gives.
  constexpr const Signature& kFirst = kSignatures[0];
  static_assert(kFirst.skipWhitespace && kFirst.pattern[0] == '<');
  if (!data.empty() && data[0] == '<' && Matches(kFirst, data)) return kFirst.type;
  return Detect(data);
}

}  // namespace platform::sniff
