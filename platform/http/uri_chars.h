#pragma once
// The character classes of URIs (RFC 3986) that a Host value and a request's path are checked
// against, in one place.
//
//   IsUnreserved, IsSubDelim  the two classes the rest are made of
//   ByteTable                 a class as one entry per byte, for scans that look each byte up

#include <array>

#include "platform/base/bytes.h"

namespace platform::http {

// ALPHA, DIGIT, "-", ".", "_" and "~".
constexpr bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// "!", "$", "&", "'", "(", ")", "*", "+", ",", ";" and "=".
constexpr bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// Whether in(c), for every byte c.
template <class Pred>
constexpr std::array<bool, 256> ByteTable(Pred in) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = in(static_cast<char>(c));
  return t;
}

}  // namespace platform::http
