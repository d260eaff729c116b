#pragma once
// A socket address as the server's log lines and failure texts name it: a peer, or a listening
// socket.

#include <sys/socket.h>

#include <string>

namespace platform::http {

// "127.0.0.1:8080" or "[::1]:8080"; the unspecified host, every local address, is left out:
// ":8080", unless withAnyHost, as for a listening socket: "[::]:8080", "0.0.0.0:8080". A family
// other than IPv4 and IPv6 reads "?:0".
std::string AddressText(const sockaddr* addr, bool withAnyHost = false);

}  // namespace platform::http
