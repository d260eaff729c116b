// quillmoor: the site's HTTP server. Reads PORT (default 8080), or serves the listening socket
// handed over at start (systemd's socket activation), until it cannot or a signal stops it.

#include "internal/server/server.h"
#include "platform/http/activation.h"
#include "platform/log/log.h"

int main() {
  namespace log = platform::log;
  // Before anything else, so that the variables are gone before any thread could read them.
  platform::http::HandedOverSocket handed;
  platform::Error handOver = platform::http::TakeHandedOverSocket(&handed);
  std::unique_ptr<platform::http::Server> srv = server::NewServer();
  log::SetLevel(log::Level::Debug);
  if (handOver) {
    log::Error("Server failed to start", {log::Err("error", handOver)});
    return 1;
  }
  const bool inherited = handed.fd >= 0;
  log::Info("Server started", {log::String("addr", inherited ? handed.addr : srv->addr())});
  platform::Error err = inherited ? srv->Serve(handed.fd) : srv->ListenAndServe();
  // Stopped by a signal, with every connection done.
  if (!err) return 0;
  log::Error("Server failed to start", {log::Err("error", err)});
  return 1;
}
