// The Date value (see date.h), formatted at most once a second on each thread.

#include "platform/http/date.h"

#include <ctime>

namespace platform::http {

std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[kMaxHttpDateLength + 1] = {};
    std::size_t len = 0;
  };
  thread_local Cache cache;
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cache.second) {
    cache.second = ts.tv_sec;
    std::tm tm;
    gmtime_r(&cache.second, &tm);
    cache.len = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {cache.text, cache.len};
}

}  // namespace platform::http
