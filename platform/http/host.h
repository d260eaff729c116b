#pragma once
// The syntax of a Host header value: an authority without user information, that is a host
// (a registered name, an IPv4 address or an IP literal in brackets) and an optional ":" port.

#include <string_view>

namespace platform::http {

// Whether value is a well-formed Host value. The empty value is one: a client sends it when
// the target has no authority, and the grammar allows it.
bool ValidHost(std::string_view value);

}  // namespace platform::http
