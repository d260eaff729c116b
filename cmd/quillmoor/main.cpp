// quillmoor: the site's HTTP server. Reads PORT (default 8080) and serves until it cannot.

#include "internal/server/server.h"
#include "platform/log/log.h"

int main() {
  namespace log = platform::log;
  std::unique_ptr<platform::http::Server> srv = server::NewServer();
  log::SetLevel(log::Level::Debug);
  log::Info("Server started", {log::String("addr", srv->addr())});
  platform::Error err = srv->ListenAndServe();
  log::Error("Server failed to start", {log::Err("error", err)});
  return 1;
}
