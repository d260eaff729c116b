// The site's real request pipeline behind the HTTP server with time limits short enough for
// tests: the same start-up as quillmoor, but the limits (and the number of event loops) come from
// the environment, in milliseconds:
//   QM_TEST_READ_TIMEOUT_MS, QM_TEST_WRITE_TIMEOUT_MS, QM_TEST_IDLE_TIMEOUT_MS, QM_TEST_THREADS,
//   QM_TEST_LOG_STALL_WAIT_MS (how long a log write waits for a reader that takes nothing),
// and the header budget in bytes, QM_TEST_HEADER_BUDGET_BYTES. QM_METRICS is read as by quillmoor.
// Unset values keep the server's own defaults (10 s, 30 s, 60 s, one loop per core, 1 s, the
// budget from the memory limit). PORT is read as by quillmoor.

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "internal/server/settings.h"
#include "platform/http/counts.h"
#include "platform/http/server.h"
#include "platform/log/deliver.h"
#include "platform/log/log.h"

namespace {

// A positive integer from the environment, or 0.
long long FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : 0;
}

}  // namespace

int main() {
  namespace log = platform::log;
  server::Server s;
  s.port = server::ParsePort(std::getenv("PORT"));
  platform::http::ServerOptions options;
  options.port = s.port;
  options.handler = s.RegisterRoutes();
  options.limits = server::serverLimits();
  if (long long ms = FromEnv("QM_TEST_READ_TIMEOUT_MS")) options.limits.readTimeout = std::chrono::milliseconds(ms);
  if (long long ms = FromEnv("QM_TEST_WRITE_TIMEOUT_MS")) options.limits.writeTimeout = std::chrono::milliseconds(ms);
  if (long long ms = FromEnv("QM_TEST_IDLE_TIMEOUT_MS")) options.limits.idleTimeout = std::chrono::milliseconds(ms);
  if (long long n = FromEnv("QM_TEST_THREADS")) options.threads = static_cast<unsigned>(n);
  if (long long n = FromEnv("QM_TEST_HEADER_BUDGET_BYTES"))
    options.limits.headerBudgetBytes = static_cast<std::size_t>(n);
  if (long long ms = FromEnv("QM_TEST_LOG_STALL_WAIT_MS")) log::SetStallWaitForTesting(std::chrono::milliseconds(ms));
  const std::optional<platform::metrics::ListenAddress> metricsAt = server::MetricsSettingFromEnv();
  if (metricsAt) options.counts = std::make_shared<platform::http::ServerCounts>();
  platform::http::Server srv(std::move(options));

  log::SetLevel(log::Level::Debug);
  log::Info("Server started", {log::String("addr", srv.addr())});
  std::unique_ptr<platform::metrics::Listener> metrics;
  if (metricsAt) {
    if (platform::Error e = server::ServeMetrics(*metricsAt, srv.options().counts, &metrics)) {
      log::Error("Server failed to start", {log::Err("error", e)});
      return 1;
    }
  }
  platform::Error err = srv.ListenAndServe();
  if (!err) return 0;  // stopped by a signal
  log::Error("Server failed to start", {log::Err("error", err)});
  return 1;
}
