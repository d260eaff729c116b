#pragma once
// The listening socket and the server's life around it.
//
//   OpenListener      binds the port on every local address, IPv6 and IPv4 (IPv4 alone where
//                     the host has no IPv6)
//   DescribeListener  the address of a listening socket that was handed over
//   AcceptAndServe    the connection loops and the acceptor, until a stop or a failure
//
// The acceptor runs on the calling thread, on a loop of the same kind as the connections': the
// listening socket, a signalfd for SIGTERM and SIGINT and a timerfd for the back-off after a
// temporary failure to accept are its registrations. It accepts in batches and hands each socket,
// round-robin, to a connection loop through that loop's wake queue.
//
// SIGTERM or SIGINT stops the server: the acceptor closes the listening socket, gives both
// signals back their default action (so that a second one ends the process at once) and tells
// every loop to drain. A loop lets each connection finish what it was given (answers being
// written, requests buffered or being read, under the usual time limits), closes idle ones with
// a half-close, and says so once its last connection is gone; when all have, serving ends
// without an error.

#include <string>

#include "platform/base/error.h"

namespace platform::http {

class Server;

// A listening, non-blocking socket on port, and its address as accept failures name it
// ("[::]:8080", or "0.0.0.0:8080" without IPv6); an error names addr (":8080").
Error OpenListener(int port, const std::string& addr, int* fd, std::string* bound);

// The address a listening socket handed over at start is bound to, in the same form; the socket
// is made non-blocking.
Error DescribeListener(int fd, std::string* bound);

// Serves listenFd, which it closes, until accepting fails for good (that failure) or a signal
// stops the server (no error, once every connection has ended).
Error AcceptAndServe(const Server& server, int listenFd, const std::string& bound);

}  // namespace platform::http
