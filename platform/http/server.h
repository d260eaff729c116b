#pragma once
// The HTTP/1.0 and HTTP/1.1 server: one shared acceptor handing connections round-robin to a few
// event-loop threads; each connection's requests are served one after another, in order, with
// keep-alive and pipelining. Handlers run on the loop thread that owns the connection.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

struct ServerOptions {
  std::string addr = ":8080";  // ":" + port: every local address, IPv6 and IPv4
  HandlerPtr handler;
  // Reading one request (line, headers, body) must end within this, from its first byte.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  // Writing an answer must end within this, counted from the reading of the request's header.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting this long for its next request is closed.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::size_t maxHeaderBytes = 1 << 20;
  // Event-loop threads; 0 means one per core that the process may run on (its CPU affinity).
  unsigned threads = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until listening or accepting fails for good; returns that
  // failure, e.g. "listen tcp :8080: bind: address already in use".
  Error ListenAndServe();

  const ServerOptions& options() const { return options_; }

 private:
  ServerOptions options_;
};

}  // namespace platform::http
