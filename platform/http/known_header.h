#pragma once
// The header fields the server itself reads or writes, in one table that the parser, the field
// reader and the framing code share.
//
//   KnownHeader      one name per field
//   kKnownHeaders    each field's name as the server writes it
//   Recognize(name)  which field a name is, in any letter case (kOther for the rest)
//   IsFraming        the fields that frame a request's body or decide its connection's fate

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "platform/base/bytes.h"

namespace platform::http {

enum class KnownHeader : std::uint8_t {
  kOther,
  kHost,
  kDate,
  kExpect,
  kUpgrade,
  kConnection,
  kContentType,
  kContentLength,
  kProxyConnection,
  kTransferEncoding,
};

struct KnownHeaderName {
  KnownHeader id;
  std::string_view name;
};

inline constexpr KnownHeaderName kKnownHeaders[] = {
    {KnownHeader::kHost, "Host"},
    {KnownHeader::kDate, "Date"},
    {KnownHeader::kExpect, "Expect"},
    {KnownHeader::kUpgrade, "Upgrade"},
    {KnownHeader::kConnection, "Connection"},
    {KnownHeader::kContentType, "Content-Type"},
    {KnownHeader::kContentLength, "Content-Length"},
    {KnownHeader::kProxyConnection, "Proxy-Connection"},
    {KnownHeader::kTransferEncoding, "Transfer-Encoding"},
};

// The name the server writes for h.
constexpr std::string_view Name(KnownHeader h) {
  for (const KnownHeaderName& k : kKnownHeaders)
    if (k.id == h) return k.name;
  return {};
}

// A text of letters and dashes, four bytes long or more, as two words of its bytes: the first
// and the last eight (four for a text shorter than eight; they overlap in the middle), with its
// letters in small case, and the bits to set in another text's words before comparing: the case
// bit of each letter. A byte compares equal to a small letter with that bit set only when it is
// that letter in either case, and a dash compares as itself; so FoldedEqual is EqualFold, with
// two loads and two compares.
struct FoldedText {
  std::size_t size = 0;
  std::uint64_t word[2] = {};
  std::uint64_t caseBits[2] = {};
};
constexpr std::size_t FoldedWordSize(std::size_t size) { return size >= 8 ? 8 : 4; }
constexpr FoldedText Fold(std::string_view text) {
  FoldedText f;
  f.size = text.size();
  const std::size_t w = FoldedWordSize(text.size());
  for (int half = 0; half < 2; ++half) {
    const std::size_t from = half == 0 ? 0 : text.size() - w;
    for (std::size_t i = w; i-- > 0;) {
      const char c = text[from + i];
      const bool letter = IsAlpha(c);
      f.word[half] = f.word[half] << 8 | static_cast<unsigned char>(letter ? ToLower(c) : c);
      f.caseBits[half] = f.caseBits[half] << 8 | (letter ? 0x20u : 0u);
    }
  }
  return f;
}
// Whether s is f's text in any letter case.
inline bool FoldedEqual(std::string_view s, const FoldedText& f) {
  if (s.size() != f.size) return false;
  const std::size_t w = FoldedWordSize(s.size());
  std::uint64_t first = 0, last = 0;
  std::memcpy(&first, s.data(), w);
  std::memcpy(&last, s.data() + s.size() - w, w);
  return ((first | f.caseBits[0]) == f.word[0]) & ((last | f.caseBits[1]) == f.word[1]);
}

// Every known name folded, by KnownHeader.
struct FoldedNames {
  FoldedText of[std::size(kKnownHeaders) + 1];
  constexpr FoldedNames() {
    for (const KnownHeaderName& k : kKnownHeaders) of[static_cast<std::size_t>(k.id)] = Fold(k.name);
  }
};
inline constexpr FoldedNames kFoldedNames;
static_assert([] {
  for (const KnownHeaderName& k : kKnownHeaders) {
    if (k.name.size() < 4) return false;
    for (char c : k.name)
      if (!IsAlpha(c) && c != '-') return false;
  }
  return true;
}());

// Whether name is h's, in any letter case.
constexpr bool Is(std::string_view name, KnownHeader h) {
  if (std::is_constant_evaluated()) return EqualFold(name, Name(h));
  return FoldedEqual(name, kFoldedNames.of[static_cast<std::size_t>(h)]);
}

// For each first byte of a name, folded to its low five bits (which a letter shares with its
// other case), the lengths below 32 that a known name of that first byte has, as bits.
struct KnownLengths {
  std::uint32_t of[32] = {};
  constexpr KnownLengths() {
    for (const KnownHeaderName& k : kKnownHeaders) of[k.name[0] & 31] |= std::uint32_t{1} << k.name.size();
  }
};
inline constexpr KnownLengths kKnownLengths;
static_assert([] {
  for (const KnownHeaderName& k : kKnownHeaders)
    if (k.name.size() >= 32) return false;
  return true;
}());

// Most fields of a request are none of these: a table look-up by first byte and length turns
// them away, and only the rest go through one switch on the length and a comparison with the
// one or two names of that length. What a field reader does for every field had best be no
// more than that.
constexpr KnownHeader Recognize(std::string_view name) {
  using enum KnownHeader;
  static_assert(Name(kHost).size() == Name(kDate).size());
  if (name.empty() || name.size() >= 32 || !(kKnownLengths.of[name[0] & 31] >> name.size() & 1)) return kOther;
  switch (name.size()) {
    case Name(kHost).size(): return Is(name, kHost) ? kHost : Is(name, kDate) ? kDate : kOther;
    case Name(kExpect).size(): return Is(name, kExpect) ? kExpect : kOther;
    case Name(kUpgrade).size(): return Is(name, kUpgrade) ? kUpgrade : kOther;
    case Name(kConnection).size(): return Is(name, kConnection) ? kConnection : kOther;
    case Name(kContentType).size(): return Is(name, kContentType) ? kContentType : kOther;
    case Name(kContentLength).size(): return Is(name, kContentLength) ? kContentLength : kOther;
    case Name(kProxyConnection).size(): return Is(name, kProxyConnection) ? kProxyConnection : kOther;
    case Name(kTransferEncoding).size(): return Is(name, kTransferEncoding) ? kTransferEncoding : kOther;
    default: return kOther;
  }
}
// The switch knows every name of the table.
static_assert([] {
  for (const KnownHeaderName& k : kKnownHeaders)
    if (Recognize(k.name) != k.id) return false;
  return true;
}());

// The fields whose meaning is the framing of the body or the fate of the connection; only these
// matter to Beast once every field is known to be well formed.
constexpr bool IsFraming(KnownHeader h) {
  switch (h) {
    case KnownHeader::kUpgrade:
    case KnownHeader::kConnection:
    case KnownHeader::kContentLength:
    case KnownHeader::kProxyConnection:
    case KnownHeader::kTransferEncoding: return true;
    default: return false;
  }
}

}  // namespace platform::http
