/*
 * Opens the metrics listener with a function that gathers one scrape's readings, from the server's
 * counts, the process and the log's lost lines, and renders them with the site's kind names.
 */
#include "internal/server/metrics.h"

#include "internal/kind/kind.h"
#include "platform/log/deliver.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/process.h"

namespace server {

platform::Error ServeMetrics(const platform::metrics::ListenAddress& address,
                             std::shared_ptr<const platform::http::ServerCounts> counts,
                             std::unique_ptr<platform::metrics::Listener>* out) {
  namespace metrics = platform::metrics;
  // Captures the shared pointer by value, so the counts live as long as the function does.
  auto scrape = [counts] {
    metrics::Readings r;
    r.counts = counts->Snapshot();
    r.process = metrics::ReadProcessStats();
    r.linesLostStderr = platform::log::LinesLost(platform::log::Stream::Stderr);
    r.linesLostStdout = platform::log::LinesLost(platform::log::Stream::Stdout);
    return metrics::Exposition(r, kind::kNames);
  };
  if (platform::Error err = metrics::Listener::Open(address, scrape, out))
    return platform::Error::New("QM_METRICS: " + err.Message());
  return {};
}

}  // namespace server
