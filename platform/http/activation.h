#pragma once
// A listening socket handed over at start the way systemd passes sockets: LISTEN_PID names this
// process, LISTEN_FDS=1, and the socket is descriptor 3. Serving it instead of binding a port
// lets a socket outlive the server: connections wait in its queue while one process replaces
// another.

#include <string>

#include "platform/base/error.h"

namespace platform::http {

struct HandedOverSocket {
  int fd = -1;  // -1: nothing was handed over
  // Where it listens, in the form of the listen address: ":8080" for every local address,
  // "127.0.0.1:8080" or "[::1]:8080" for one.
  std::string addr;
};

// Reads LISTEN_PID and LISTEN_FDS and takes descriptor 3 when they name this process. The
// variables are removed either way, so that no child takes them for its own. Variables naming
// another process are ignored. A hand-over meant for this process that is not exactly one
// listening TCP socket gives an error that says what is wrong.
Error TakeHandedOverSocket(HandedOverSocket* out);

}  // namespace platform::http
