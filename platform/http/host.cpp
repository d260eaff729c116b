// The syntax of a Host value (see host.h).
//
//   kRegNameChars                             the characters of a registered name
//   ValidRegName, ValidIPvFuture, ValidIPv6   the three forms of a host
//   ValidHost                                 host and optional port

#include "platform/http/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "platform/base/bytes.h"
#include "platform/http/uri_chars.h"

namespace platform::http {

namespace {

bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// A registered name, which takes in every IPv4 address too: unreserved characters, sub-delims
// and percent-escapes, possibly none at all.
constexpr std::array<bool, 256> kRegNameChars = ByteTable([](char c) { return IsUnreserved(c) || IsSubDelim(c); });

bool ValidRegName(std::string_view s) {
  bool escapes = false;
  for (char c : s) {
    if (c == '%') escapes = true;
    else if (!kRegNameChars[static_cast<unsigned char>(c)]) return false;
  }
  return !escapes || ValidEscapes(s);
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ValidIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t dot = s.find('.', 1);
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
  if (!std::all_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(dot), IsHexDigit)) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end(),
                     [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
}

bool ValidIPv6(std::string_view s) {
  // The longest form, eight groups with an IPv4 tail, has 45 characters.
  if (s.size() > 45) return false;
  char text[46];
  s.copy(text, s.size());
  text[s.size()] = '\0';
  in6_addr addr;
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

}  // namespace

bool ValidHost(std::string_view value) {
  // The usual value, a name without escapes and an optional port, in one pass.
  const char* p = value.data();
  const char* end = p + value.size();
  while (p != end && kRegNameChars[static_cast<unsigned char>(*p)]) ++p;
  if (p != end && *p == ':')
    for (++p; p != end && IsDigit(*p);) ++p;
  if (p == end) return true;

  std::string_view host = value;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    if (!ValidIPv6(literal) && !ValidIPvFuture(literal)) return false;
    rest = value.substr(close + 1);
  } else {
    std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    if (!ValidRegName(host)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return std::all_of(rest.begin() + 1, rest.end(), IsDigit);
}

}  // namespace platform::http
