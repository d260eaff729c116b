#pragma once
// Reading several bytes of a text at once: the tricks of the request reader, the head writer,
// the framing and the sniffer, in one place. Each gives what the byte-by-byte form in bytes.h
// gives, only in fewer steps.
//
//   Load16, Load32, Load64      the bytes at a place as one word, the first byte lowest
//   LoadWord, WordOf            a word of 1, 2, 4 or 8 bytes; a constant text as such a word
//   kCRLF, AtCRLF               the line end, and whether one stands at a place
//   FoldedText, FoldedEqual     a compare with a constant text in any letter case, and of a
//   FoldedPrefix                text's start with one
//   BlocksEnd                   where a scan of sixteen-byte blocks stops, worked out once
//   LoadBlock, LoadShort        sixteen bytes, or four to sixteen, in one register (SSE2)
//   NameByteMask, LineBreakMask, BelowOrDelMask   classes of the sixteen bytes, a bit each

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/base/bytes.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform {

// Every word below is read and made with its first byte lowest; a machine that loads the other
// way round would need a byte swap after each load, and the server is built for none.
static_assert(std::endian::native == std::endian::little);

// The bytes at p need not be aligned: memcpy of a fixed size is one load, and the only one that
// is allowed.
inline std::uint16_t Load16(const char* p) {
  std::uint16_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline std::uint32_t Load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline std::uint64_t Load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The w bytes at p, w being 1, 2, 4 or 8, as the low bytes of a word. Where w is known when
// compiling, as it is for every constant text, this is a single load.
inline std::uint64_t LoadWord(const char* p, std::size_t w) {
  if (w >= 8) return Load64(p);
  if (w >= 4) return Load32(p);
  if (w >= 2) return Load16(p);
  return static_cast<unsigned char>(*p);
}

// A text of up to eight bytes as the word the loads above give for it.
constexpr std::uint64_t WordOf(std::string_view text) {
  std::uint64_t w = 0;
  for (std::size_t i = text.size(); i-- > 0;) w = w << 8 | static_cast<unsigned char>(text[i]);
  return w;
}

inline constexpr std::string_view kCRLF = "\r\n";
// Whether the two bytes at p are CR LF: one compare.
inline bool AtCRLF(const char* p) { return Load16(p) == WordOf(kCRLF); }

// A constant text of 1 to 24 bytes as words of its bytes, with its letters in small case, each
// with the bits to set in another text's word before comparing: the case bit of each letter. A
// byte with that bit set equals a small letter only when it is that letter in either case, and
// any other byte is compared as it is; so FoldedEqual is EqualFold, with two loads and two
// compares (three past 16 bytes), and every byte of the text is in one of the words:
//
//   ends     the first and the last w bytes, w the largest of 8, 4, 2 and 1 that fits (the two
//            overlap unless the text is 2w long)
//   middle   past 16 bytes: the eight from the ninth byte on
//   whole    under 8 bytes: all of them, for FoldedPrefix, in the low bytes
struct FoldedText {
  struct Word {
    std::uint64_t bytes = 0, caseBits = 0;
    bool Equal(std::uint64_t w) const { return (w | caseBits) == bytes; }
  };
  std::size_t size = 0;
  Word ends[2], middle, whole;
};
constexpr std::size_t FoldedWordSize(std::size_t size) { return size >= 8 ? 8 : size >= 4 ? 4 : size >= 2 ? 2 : 1; }
constexpr FoldedText::Word FoldWord(std::string_view text, std::size_t from, std::size_t n) {
  FoldedText::Word w;
  for (std::size_t i = n; i-- > 0;) {
    const char c = text[from + i];
    const bool letter = IsAlpha(c);
    w.bytes = w.bytes << 8 | static_cast<unsigned char>(letter ? ToLower(c) : c);
    w.caseBits = w.caseBits << 8 | (letter ? 0x20u : 0u);
  }
  return w;
}
constexpr FoldedText Fold(std::string_view text) {
  if (text.empty() || text.size() > 24) throw "a folded text has 1 to 24 bytes";
  FoldedText f;
  f.size = text.size();
  const std::size_t w = FoldedWordSize(text.size());
  f.ends[0] = FoldWord(text, 0, w);
  f.ends[1] = FoldWord(text, text.size() - w, w);
  if (text.size() > 16) f.middle = FoldWord(text, 8, 8);
  if (text.size() < 8) f.whole = FoldWord(text, 0, text.size());
  return f;
}
// Whether s is f's text in any letter case.
inline bool FoldedEqual(std::string_view s, const FoldedText& f) {
  if (s.size() != f.size) return false;
  const std::size_t w = FoldedWordSize(s.size());
  const bool first = f.ends[0].Equal(LoadWord(s.data(), w));
  const bool last = f.ends[1].Equal(LoadWord(s.data() + s.size() - w, w));
  if (s.size() <= 16) return first & last;
  const bool middle = f.middle.Equal(Load64(s.data() + 8));
  return first & last & middle;
}
// Whether data begins with f's text in any letter case. Where the text's size is known only when
// running, and is under eight while data has eight bytes or more, this is one load masked to the
// text's bytes, with no choice of word size.
inline bool FoldedPrefix(std::string_view data, const FoldedText& f) {
  if (f.size < 8 && data.size() >= 8) {
    const std::uint64_t used = (std::uint64_t{1} << (8 * f.size)) - 1;
    return ((Load64(data.data()) | f.whole.caseBits) & used) == f.whole.bytes;
  }
  return data.size() >= f.size && FoldedEqual(data.substr(0, f.size), f);
}

// A scan of the bytes from begin to end takes sixteen at a time while it is before this: the last
// place where sixteen still fit (begin, when fewer are there). Worked out once, it spares each
// block a subtraction.
inline const char* BlocksEnd(const char* begin, const char* end) { return end - begin >= 16 ? end - 15 : begin; }

#ifdef __SSE2__
inline __m128i LoadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The n bytes at p, 4 to 16 of them, in one register, as the first and the last eight (or four),
// which overlap unless n is 16 (or 8). Every byte of the register is the text's for n of 8 or
// more; below, the low eight are, and the rest are zero.
inline __m128i LoadShort(const char* p, std::size_t n) {
  if (n >= 8)
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
  return _mm_cvtsi64_si128(static_cast<long long>(Load32(p) | std::uint64_t{Load32(p + n - 4)} << 32));
}

// Which bytes of x (a bit each, the first byte lowest) are letters, digits or '-', the bytes of
// nearly every field name. SSE2 has no unsigned compare, but a byte is in [lo, hi] exactly when
// clamping it to [lo, hi] (the unsigned maximum with lo, then the minimum with hi) leaves it as
// it is; a letter in either case is a small one once the case bit is set.
inline unsigned NameByteMask(__m128i x) {
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const __m128i isLetter =
      _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(lower, _mm_set1_epi8('a')), _mm_set1_epi8('z')), lower);
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(_mm_max_epu8(x, _mm_set1_epi8('0')), _mm_set1_epi8('9')), x);
  const __m128i isDash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(isLetter, isDigit), isDash)));
}

// Which bytes of x are CR or LF.
inline unsigned LineBreakMask(__m128i x) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')))));
}

// Which bytes of x are below lowest or DEL: a byte is at least lowest when the unsigned maximum
// of the two is the byte itself.
inline unsigned BelowOrDelMask(__m128i x, unsigned char lowest) {
  const __m128i atLeast = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(lowest))), x);
  const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f));
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(del, atLeast))) & 0xffff;
}
#endif

}  // namespace platform
