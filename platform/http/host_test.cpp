/*
 * Runs ValidHost over a table of Host values, grouped by the form of the host: registered names,
 * IPv4 forms, ports and bracketed literals. Only syntax is judged, so nothing is resolved and no
 * port range applies.
 */
#include "platform/http/host.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(Host, ValuesAndVerdicts) {
  struct Case {
    // An owning string, so that a value can carry a zero byte inside it; that case passes its
    // length explicitly.
    std::string value;
    bool valid;
  };
  // "h:80:80" leaves the quick pass at its second colon; the slower path then splits at the first
  // one and finds a colon among the port digits. "::1" splits there too, into an empty name and a
  // bad port.
  const Case cases[] = {
      // Registered names, with what they may hold.
      {"localhost", true},
      {"www.example.com", true},
      {"Example.COM", true},
      {"a-b_c~d", true},
      {"!$&'()*+,;=", true},
      {"caf%C3%A9.example", true},
      {"%zz.example", false},
      {"a%4", false},
      {"a%", false},
      {"", true},
      {"a b", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"a@b", false},
      {"user@host", false},
      {"a\tb", false},
      {"a\"b", false},
      {"a<b>", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      // IPv4 forms, and digits that are no address but a registered name all the same.
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"999.1.1.1", true},
      // Ports: digits only, possibly none.
      {"h:80", true},
      {"h:", true},
      {":80", true},
      {"h:8a", false},
      {"h:-1", false},
      {"h:80:80", false},
      {"h: 80", false},
      // IP literals.
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[2001:db8::a:b]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[::1", false},
      {"::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:8a", false},
      {"[fe80::1%25eth0]", false},
      {"[g::1]", false},
      {"[v1.fe80::a+en1]", true},
      {"[V7.a:b]", true},
      {"[v.x]", false},
      {"[v1.]", false},
      {"[vz.x]", false},
      {"[v1.a b]", false},
      {"x[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidHost(c.value), c.valid) << '"' << c.value << '"';
}

}  // namespace
}  // namespace platform::http
