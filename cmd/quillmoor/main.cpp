// quillmoor: the site's HTTP server. Reads PORT (default 8080), or serves the listening socket
// handed over at start (systemd's socket activation), until it cannot or a signal stops it.
// With QM_METRICS set, it shows its counts on that address as well.

#include <malloc.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <string>

#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "platform/http/activation.h"
#include "platform/log/deliver.h"
#include "platform/log/log.h"

namespace {

// The process's own settings, before any thread exists.
void PrepareProcess() {
  platform::log::OpenClosedStreams();
  // A log reader that went away must not end the process: the failing write says EPIPE instead,
  // and the log counts what it could not write. The sockets never raise the signal at all.
  ::signal(SIGPIPE, SIG_IGN);
  // glibc gives each thread that allocates an arena of its own, reserving 64 MiB of address
  // space apiece: with a loop per core, most of the process's virtual size, in a server whose
  // requests do not allocate on the heap. One arena serves every thread.
  ::mallopt(M_ARENA_MAX, 1);
}

int Run() {
  namespace log = platform::log;
  // Before anything else, so that the variables are gone before any thread could read them.
  platform::http::HandedOverSocket handed;
  platform::Error handOver = platform::http::TakeHandedOverSocket(&handed);
  std::optional<platform::metrics::ListenAddress> metricsAt;
  std::unique_ptr<platform::http::Server> srv = server::NewServer(&metricsAt);
  log::SetLevel(log::Level::Debug);
  if (handOver) {
    log::Error("Server failed to start", {log::Err("error", handOver)});
    return 1;
  }
  const bool inherited = handed.fd >= 0;
  log::Info("Server started", {log::String("addr", inherited ? handed.addr : srv->addr())});
  // Opened before the site's socket, so that a metrics address that cannot be had stops the
  // start before anything is served.
  std::unique_ptr<platform::metrics::Listener> metrics;
  if (metricsAt) {
    if (platform::Error e = server::ServeMetrics(*metricsAt, srv->options().counts, &metrics)) {
      log::Error("Server failed to start", {log::Err("error", e)});
      return 1;
    }
  }
  platform::Error err = inherited ? srv->Serve(handed.fd) : srv->ListenAndServe();
  // Stopped by a signal, with every connection done.
  if (!err) return 0;
  log::Error("Server failed to start", {log::Err("error", err)});
  return 1;
}

}  // namespace

int main() {
  PrepareProcess();
  // Nothing on the way of a request throws; what can is start-up (and the loops' bookkeeping)
  // short of memory or descriptors. That ends the process as a failed start, never an abort.
  try {
    return Run();
  } catch (const std::exception& e) {
    const platform::Error err = platform::Error::New(e.what());
    platform::log::Error("Server failed to start", {platform::log::Err("error", err)});
  } catch (...) {
    const platform::Error err = platform::Error::New("unknown exception");
    platform::log::Error("Server failed to start", {platform::log::Err("error", err)});
  }
  return 1;
}
