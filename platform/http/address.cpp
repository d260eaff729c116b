// A socket address as text (see address.h): one formatter for IPv4 and IPv6, port included.

#include "platform/http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace platform::http {

// Builds the text from left to right in a stack buffer, p marking the end of what is written:
// first the host, if it is wanted, then a colon and the port, which stays 0 for a family that has
// none here.
std::string AddressText(const sockaddr* addr, bool withAnyHost) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so the longest text takes 53 of these 54 bytes.
  char text[1 + INET6_ADDRSTRLEN + 2 + 5];  // "[" host "]:" port
  char* p = text;
  unsigned port = 0;
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    port = ntohs(a->sin6_port);
    if (withAnyHost || !IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) {
      *p++ = '[';
      ::inet_ntop(AF_INET6, &a->sin6_addr, p, INET6_ADDRSTRLEN);
      // Steps onto the NUL that inet_ntop wrote, which the bracket then overwrites.
      p += std::strlen(p);
      *p++ = ']';
    }
  } else if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    port = ntohs(a->sin_port);
    if (withAnyHost || a->sin_addr.s_addr != htonl(INADDR_ANY)) {
      ::inet_ntop(AF_INET, &a->sin_addr, p, INET_ADDRSTRLEN);
      p += std::strlen(p);
    }
  } else {
    *p++ = '?';
  }
  *p++ = ':';
  p = std::to_chars(p, text + sizeof text, port).ptr;
  return std::string(text, p);
}

}  // namespace platform::http
