/*
 * Counts the slashes first, so that one arena allocation holds every segment, then peels the
 * segments off the front as views into the path.
 */
#include "web/layouts/segments.h"

#include <algorithm>
#include <new>

#include "internal/templer/middleware.h"

namespace layouts {

std::span<const std::string_view> PathSegments(const platform::http::Context& ctx) {
  std::string_view path = templer::Path(ctx);
  std::size_t n = std::count(path.begin(), path.end(), '/') + 1;
  auto* segments = static_cast<std::string_view*>(
      ctx.arena().Allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t slash = std::min(path.find('/'), path.size());
    ::new (&segments[i]) std::string_view(path.substr(0, slash));
    // The last piece has no slash after it; the clamp keeps the cut within the path.
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return {segments, n};
}

}  // namespace layouts
