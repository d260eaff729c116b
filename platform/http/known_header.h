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
#include <iterator>
#include <string_view>
#include <type_traits>

#include "platform/base/bytes.h"
#include "platform/base/words.h"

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

// Every known name folded, by KnownHeader.
struct FoldedNames {
  FoldedText of[std::size(kKnownHeaders) + 1];
  constexpr FoldedNames() {
    for (const KnownHeaderName& k : kKnownHeaders) of[static_cast<std::size_t>(k.id)] = Fold(k.name);
  }
};
inline constexpr FoldedNames kFoldedNames;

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
