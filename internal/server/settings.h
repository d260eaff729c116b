#pragma once
// The settings of the file servers, read from the environment at start-up. Both are off unless
// set, and then every answer is as without them.
//   QM_COMPRESS=1          precompressed forms for clients that accept them ("0": off)
//   QM_STATIC_MAX_AGE=N    Cache-Control lifetime and ETag of the compiled-in files, in seconds
// and the metrics listener's address, off unless set (metrics.h):
//   QM_METRICS=PORT        on the loopback address; QM_METRICS=HOST:PORT on that host's

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fileserver/fileserver.h"
#include "platform/metrics/listener.h"

namespace server {

// The longest lifetime accepted, a year: past it caches may cut the value anyway, and a file
// that changes with the next release should not be pinned longer.
inline constexpr std::int64_t kMaxStaticMaxAge = 365 * 24 * 60 * 60;

// The options that the two values name; unset (null) and empty both leave a setting off. An
// error names the setting and the value it refused.
platform::Error ParseFileSettings(const char* compress, const char* maxAge, platform::fileserver::Options& out);

// ParseFileSettings on QM_COMPRESS and QM_STATIC_MAX_AGE. On an invalid value, logs the error
// and exits with status 1.
platform::fileserver::Options FileSettingsFromEnv();

// The address a QM_METRICS value names; unset (null) and empty: none. The error names the
// setting and the value it refused.
platform::Error ParseMetricsSetting(const char* value, std::optional<platform::metrics::ListenAddress>& out);

// ParseMetricsSetting on QM_METRICS; on an invalid value, logs the error and exits with status 1.
std::optional<platform::metrics::ListenAddress> MetricsSettingFromEnv();

}  // namespace server
