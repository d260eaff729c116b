#pragma once
// The HTTP/1.0 and HTTP/1.1 server: one shared acceptor handing connections round-robin to a few
// event-loop threads; each connection's requests are served one after another, in order, with
// keep-alive and pipelining. Handlers run on the loop thread that owns the connection.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/limits.h"

namespace platform::http {

class HeaderBudget;
class ServerCounts;

struct ServerOptions {
  // The TCP port, on every local address, IPv6 and IPv4. Only 1 to 65535 can be listened on;
  // any other value fails in ListenAndServe.
  std::int64_t port = 8080;
  HandlerPtr handler;
  Limits limits;
  // Event-loop threads; 0 means one per core that the process may run on (its CPU affinity).
  // With one per such core, and fewer of those than the machine has, each loop keeps to its own.
  unsigned threads = 0;
  // Where the connection loops count what they serve (counts.h); none: nothing is counted.
  std::shared_ptr<ServerCounts> counts;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until listening or accepting fails for good; returns that
  // failure, e.g. "cannot listen on :8080: Address already in use".
  // SIGTERM or SIGINT stops it: no new connection is taken, every request received or being
  // received is answered (the last one on a connection with "Connection: close"), idle
  // connections are closed, and once all connections have ended it returns an empty Error. A
  // second signal meanwhile ends the process.
  Error ListenAndServe();
  // The same on a listening socket that is already open (handed over at start), instead of
  // binding the address.
  Error Serve(int listenFd);

  const ServerOptions& options() const { return options_; }
  // The listen address: ":" and the port in decimal.
  const std::string& addr() const { return addr_; }
  // Shared by all of the server's connections.
  HeaderBudget& headerBudget() const { return *headerBudget_; }

 private:
  ServerOptions options_;
  std::string addr_;
  std::unique_ptr<HeaderBudget> headerBudget_;
};

}  // namespace platform::http
