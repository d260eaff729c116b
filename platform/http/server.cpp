// The server's entry points: the options and the budget every connection shares, and the
// listening socket taken or made before the acceptor serves it (acceptor.h).

#include "platform/http/server.h"

#include "platform/http/acceptor.h"
#include "platform/http/header_budget.h"

namespace platform::http {

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      headerBudget_(std::make_unique<HeaderBudget>(options_.limits.headerBudgetBytes
                                                       ? options_.limits.headerBudgetBytes
                                                       : DefaultHeaderBudget(ProcessMemoryLimit()))) {
  std::string port = std::to_string(options_.port);
  addr_.reserve(port.size() + 1);
  addr_.push_back(':');
  addr_.append(port);
}
Server::~Server() = default;

Error Server::ListenAndServe() {
  const std::string portText = addr_.substr(1);
  const std::int64_t port = options_.port;
  if (port < 1 || port > 65535)
    return Error::New("cannot listen on " + addr_ + ": port " + portText + " is not between 1 and 65535");
  int fd = -1;
  std::string bound;
  if (Error e = OpenListener(static_cast<int>(port), addr_, &fd, &bound)) return e;
  return AcceptAndServe(*this, fd, bound);
}

Error Server::Serve(int fd) {
  std::string bound;
  if (Error e = DescribeListener(fd, &bound)) return e;
  return AcceptAndServe(*this, fd, bound);
}

}  // namespace platform::http
