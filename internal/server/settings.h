#pragma once
// The settings of the file servers, read from the environment at start-up. Both are off unless
// set, and then every answer is as without them.
//   QM_COMPRESS=1          precompressed forms for clients that accept them ("0": off)
//   QM_STATIC_MAX_AGE=N    Cache-Control lifetime and ETag of the compiled-in files, in seconds

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/fileserver/fileserver.h"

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

}  // namespace server
