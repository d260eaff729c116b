/*
 * Builds the HTTP server from the environment: port, file settings and metrics address are read
 * first, then the pipeline is made from the filled record, since the routes take their file
 * options from it. An invalid file or metrics setting ends the process before any route is built,
 * whereas an unreadable port falls back to 8080.
 */
#include "internal/server/server.h"
#include "internal/server/settings.h"
#include "platform/http/counts.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

namespace server {

std::int64_t ParsePort(const char* value) {
  std::string_view s = value ? value : "";
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 8080;
  // 2^63, the magnitude of the lowest 64-bit value and one more than the highest.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 8080;
    // Well-formed but too large: saturate, as the reading clamps to the nearest bound.
    if (magnitude > (kMaxMagnitude - (c - '0')) / 10) magnitude = kMaxMagnitude;
    else magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::int64_t port;
  if (negative) {
    // 2^63 has no positive signed form to negate, so the minimum is given directly. A value such
    // as "-80" comes back as -80.
    port =
        magnitude >= kMaxMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    port = magnitude >= kMaxMagnitude ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
  }
  return port == 0 ? 8080 : port;
}

platform::http::Limits serverLimits() {
  platform::http::Limits limits;
  limits.readTimeout = std::chrono::seconds(10);
  limits.writeTimeout = std::chrono::seconds(30);
  limits.idleTimeout = std::chrono::seconds(60);
  return limits;
}

std::unique_ptr<platform::http::Server> NewServer(std::optional<platform::metrics::ListenAddress>* metricsAt) {
  Server s;
  s.port = ParsePort(std::getenv("PORT"));
  s.files = FileSettingsFromEnv();
  const std::optional<platform::metrics::ListenAddress> metrics = MetricsSettingFromEnv();

  platform::http::ServerOptions options;
  options.port = s.port;
  options.handler = s.RegisterRoutes();
  options.limits = serverLimits();
  // Without a metrics address no counts object is made.
  if (metrics) options.counts = std::make_shared<platform::http::ServerCounts>();
  if (metricsAt) *metricsAt = metrics;
  return std::make_unique<platform::http::Server>(std::move(options));
}

}  // namespace server
