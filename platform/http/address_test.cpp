/*
 * Checks AddressText in both its modes against tables of hosts and expected texts. Address turns
 * each row into a socket address, and the formatter has to turn that back into the text given in
 * the row.
 */
#include "platform/http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The host has to be a numeric address of the family, as inet_pton looks up no names. For a family
// other than the two IP ones only the family is set, and the rest stays zero.
sockaddr_storage Address(int family, const char* host, unsigned short port) {
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a.sin6_addr);
  } else if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
  }
  return ss;
}

TEST(AddressText, HostAndPortWithTheUnspecifiedHostLeftOut) {
  // 65535 gives the longest port, five digits; the AF_UNIX row takes the formatter's last branch,
  // where no host or port is read.
  const struct {
    int family;
    const char* host;
    unsigned short port;
    const char* want;
  } cases[] = {
      {AF_INET, "127.0.0.1", 8080, "127.0.0.1:8080"},
      {AF_INET6, "::1", 443, "[::1]:443"},
      {AF_INET6, "::ffff:10.0.0.2", 65535, "[::ffff:10.0.0.2]:65535"},
      {AF_INET, "0.0.0.0", 8080, ":8080"},
      {AF_INET6, "::", 3000, ":3000"},
      {AF_UNIX, "", 0, "?:0"},
  };
  for (const auto& c : cases) {
    const sockaddr_storage ss = Address(c.family, c.host, c.port);
    EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&ss)), c.want) << c.host;
  }
}

// A listening socket is named with its host whatever it is, the unspecified one too.
TEST(AddressText, EveryHostWrittenForAListener) {
  // The "::1" row shows that the flag leaves a specific host as it was.
  const struct {
    int family;
    const char* host;
    const char* want;
  } cases[] = {
      {AF_INET, "0.0.0.0", "0.0.0.0:8080"},
      {AF_INET6, "::", "[::]:8080"},
      {AF_INET6, "::1", "[::1]:8080"},
  };
  for (const auto& c : cases) {
    const sockaddr_storage ss = Address(c.family, c.host, 8080);
    EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&ss), true), c.want) << c.host;
  }
}

}  // namespace
}  // namespace platform::http
